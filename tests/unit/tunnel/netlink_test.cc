// Messages of the kernel backend, checked without a kernel: set-device requests are decoded by a
// walker of the test's own, get-device dumps are hand-built with libmnl.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "tunnel/wgctrl_internal.h"

namespace zorlin::tunnel {
namespace {

// Generic netlink family id given to the builders; tests check that it comes back as the message
// type.
constexpr std::uint16_t kFamily = 0x1d;

// ---- a decoder independent of the library's parser ----

struct Attr {
  // Attribute type with the nested and byte-order flag bits masked off.
  std::uint16_t type;
  // Whether NLA_F_NESTED was set; the checks below expect it on every nest.
  bool nested;
  // Bytes after the 4-byte attribute header, without alignment padding.
  std::vector<std::uint8_t> payload;
};

// Walks a run of attributes without libmnl, so the builders are checked against an independent
// reading. A length smaller than the header, or larger than what remains, is reported and ends the
// walk instead of reading past the buffer.
std::vector<Attr> Walk(const std::uint8_t* p, std::size_t len) {
  std::vector<Attr> out;
  while (len >= sizeof(nlattr)) {
    nlattr a;
    // memcpy instead of a cast, because p need not be aligned for nlattr.
    std::memcpy(&a, p, sizeof a);
    EXPECT_GE(a.nla_len, sizeof(nlattr));
    EXPECT_LE(a.nla_len, len);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > len) break;
    out.push_back({static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
                   (a.nla_type & NLA_F_NESTED) != 0,
                   std::vector<std::uint8_t>(p + sizeof(nlattr), p + a.nla_len)});
    // The next attribute starts at the length rounded up to four: a 5-byte payload gives len 9 and
    // a step of 12. Reaching or passing the end ends the walk, which also drops trailing padding
    // smaller than a header.
    const std::size_t step = NLA_ALIGN(a.nla_len);
    if (step >= len) break;
    p += step;
    len -= step;
  }
  return out;
}

std::vector<Attr> Walk(const std::vector<std::uint8_t>& payload) {
  return Walk(payload.data(), payload.size());
}

// Reads a fixed-size value. A wrong size is reported, and only the bytes present are copied,
// leaving the rest zero.
template <class T>
T As(const Attr& a) {
  EXPECT_EQ(a.payload.size(), sizeof(T)) << "attribute " << a.type;
  T v{};
  std::memcpy(&v, a.payload.data(), std::min(sizeof v, a.payload.size()));
  return v;
}

// One peer entry as it appears on the wire; a peer spread over several messages shows up as
// several entries with the same key.
struct DecodedPeer {
  Key key;
  std::optional<std::uint32_t> flags;
  bool has_preshared = false;
  // Raw sockaddr bytes, checked by size and then field by field.
  std::optional<std::vector<std::uint8_t>> endpoint;
  std::optional<std::uint16_t> keepalive;
  std::vector<AllowedIP> ips;
};

// Everything one request or reply message says, its header fields included.
struct Decoded {
  std::uint16_t type = 0, flags = 0;
  std::uint32_t seq = 0;
  std::uint8_t cmd = 0, version = 0;
  std::string ifname;
  std::optional<std::uint32_t> device_flags;
  std::optional<Key> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  std::vector<DecodedPeer> peers;
};

// Like As, but into a Key; a short payload leaves the tail zero.
Key KeyOf(const Attr& a) {
  EXPECT_EQ(a.payload.size(), Key::kSize);
  Key::Bytes b{};
  std::memcpy(b.data(), a.payload.data(), std::min(a.payload.size(), b.size()));
  return Key(b);
}

// Decodes one message: the netlink header, the generic netlink header, then device attributes with
// peers and allowed IPs nested inside them. Any attribute these tests do not expect counts as a
// failure.
Decoded Decode(const wgnl::Message& m) {
  Decoded d;
  EXPECT_GE(m.size(), NLMSG_HDRLEN + GENL_HDRLEN);
  nlmsghdr h;
  std::memcpy(&h, m.data(), sizeof h);
  // The message must be exactly as long as its header says, so no bytes are left unwalked.
  EXPECT_EQ(h.nlmsg_len, m.size());
  d.type = h.nlmsg_type;
  d.flags = h.nlmsg_flags;
  d.seq = h.nlmsg_seq;
  genlmsghdr g;
  std::memcpy(&g, m.data() + NLMSG_HDRLEN, sizeof g);
  d.cmd = g.cmd;
  d.version = g.version;
  for (const Attr& a : Walk(m.data() + NLMSG_HDRLEN + GENL_HDRLEN,
                            m.size() - NLMSG_HDRLEN - GENL_HDRLEN)) {
    switch (a.type) {
      case WGDEVICE_A_IFNAME:
        // The name must carry its NUL, so reading it as a C string stops inside the payload.
        EXPECT_EQ(a.payload.back(), 0);
        d.ifname = reinterpret_cast<const char*>(a.payload.data());
        break;
      case WGDEVICE_A_FLAGS: d.device_flags = As<std::uint32_t>(a); break;
      case WGDEVICE_A_PRIVATE_KEY: d.private_key = KeyOf(a); break;
      case WGDEVICE_A_LISTEN_PORT: d.listen_port = As<std::uint16_t>(a); break;
      case WGDEVICE_A_FWMARK: d.fwmark = As<std::uint32_t>(a); break;
      case WGDEVICE_A_PEERS:
        EXPECT_TRUE(a.nested);
        for (const Attr& pa : Walk(a.payload)) {
          EXPECT_TRUE(pa.nested);
          // Each peer is a nest of type 0; the type has no meaning of its own.
          EXPECT_EQ(pa.type, 0);
          DecodedPeer p;
          for (const Attr& x : Walk(pa.payload)) {
            switch (x.type) {
              case WGPEER_A_PUBLIC_KEY: p.key = KeyOf(x); break;
              case WGPEER_A_FLAGS: p.flags = As<std::uint32_t>(x); break;
              case WGPEER_A_PRESHARED_KEY: p.has_preshared = true; break;
              case WGPEER_A_ENDPOINT: p.endpoint = x.payload; break;
              case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: p.keepalive = As<std::uint16_t>(x); break;
              case WGPEER_A_ALLOWEDIPS:
                EXPECT_TRUE(x.nested);
                for (const Attr& ia : Walk(x.payload)) {
                  AllowedIP ip;
                  int fields = 0;
                  for (const Attr& f : Walk(ia.payload)) {
                    // The comma operator stores the value and counts the field in one statement.
                    if (f.type == WGALLOWEDIP_A_FAMILY) ip.family = As<std::uint16_t>(f), ++fields;
                    if (f.type == WGALLOWEDIP_A_CIDR_MASK) ip.cidr = As<std::uint8_t>(f), ++fields;
                    if (f.type == WGALLOWEDIP_A_IPADDR) {
                      std::memcpy(ip.address.data(), f.payload.data(),
                                  std::min<std::size_t>(16, f.payload.size()));
                      ++fields;
                    }
                  }
                  // Family, mask and address must all be present.
                  EXPECT_EQ(fields, 3);
                  p.ips.push_back(ip);
                }
                break;
              default: ADD_FAILURE() << "unexpected peer attribute " << x.type;
            }
          }
          d.peers.push_back(std::move(p));
        }
        break;
      default: ADD_FAILURE() << "unexpected device attribute " << a.type;
    }
  }
  return d;
}

// Keys differ for each n below 65536, and the last byte is nonzero so that no key is all zero.
Key TestKey(unsigned n) {
  Key::Bytes b{};
  b[0] = static_cast<std::uint8_t>(n);
  b[1] = static_cast<std::uint8_t>(n >> 8);
  b[31] = 0x5a;
  return Key(b);
}

// Fails the current test on a bad text and goes on with a default AllowedIP.
AllowedIP IP(const std::string& text) {
  auto ip = ParseAllowedIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(AllowedIP());
}

// One device with every setting and two peers: one to update and one to remove.
TEST(NetlinkSet, SmallConfigAttributeTree) {
  DeviceConfig c;
  c.private_key = TestKey(1);
  c.listen_port = 51820;
  c.fwmark = 7;
  c.replace_peers = true;
  PeerConfig p;
  p.public_key = TestKey(2);
  p.endpoint = ParseEndpoint("203.0.113.7:51821").value();
  p.persistent_keepalive = std::chrono::seconds(25);
  p.replace_allowed_ips = true;
  p.allowed_ips = {IP("10.1.2.0/24"), IP("fd00::/64")};
  c.peers.push_back(p);
  PeerConfig gone;
  gone.public_key = TestKey(3);
  gone.remove = true;
  // A removed peer still carries its preshared key attribute, as checked below.
  gone.preshared_key = TestKey(4);
  c.peers.push_back(gone);

  auto msgs = wgnl::BuildSetDeviceRequests(kFamily, 100, "wg1", c);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 1u);
  const Decoded d = Decode((*msgs)[0]);
  EXPECT_EQ(d.type, kFamily);
  EXPECT_EQ(d.flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(d.seq, 100u);
  EXPECT_EQ(d.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(d.version, WG_GENL_VERSION);
  EXPECT_EQ(d.ifname, "wg1");
  EXPECT_EQ(d.device_flags, WGDEVICE_F_REPLACE_PEERS);
  EXPECT_EQ(d.private_key, TestKey(1));
  EXPECT_EQ(d.listen_port, 51820);
  EXPECT_EQ(d.fwmark, 7u);
  ASSERT_EQ(d.peers.size(), 2u);
  EXPECT_EQ(d.peers[0].key, TestKey(2));
  EXPECT_EQ(d.peers[0].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
  EXPECT_FALSE(d.peers[0].has_preshared);
  EXPECT_EQ(d.peers[0].keepalive, 25);
  ASSERT_TRUE(d.peers[0].endpoint.has_value());
  ASSERT_EQ(d.peers[0].endpoint->size(), sizeof(sockaddr_in));
  sockaddr_in sin;
  std::memcpy(&sin, d.peers[0].endpoint->data(), sizeof sin);
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin.sin_port), 51821);
  EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0xCB007107u);
  EXPECT_EQ(d.peers[0].ips, (std::vector<AllowedIP>{IP("10.1.2.0/24"), IP("fd00::/64")}));
  EXPECT_EQ(d.peers[1].key, TestKey(3));
  // Removal is sent as this flag alone, with no replace-allowed-IPs flag and no allowed IPs.
  EXPECT_EQ(d.peers[1].flags, WGPEER_F_REMOVE_ME);
  EXPECT_TRUE(d.peers[1].has_preshared);
  EXPECT_TRUE(d.peers[1].ips.empty());
}

TEST(NetlinkSet, OnlyWhatIsSet) {
  // An empty configuration still yields one message that names the device, with no optional
  // attribute.
  auto msgs = wgnl::BuildSetDeviceRequests(kFamily, 1, "wg0", DeviceConfig{});
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 1u);
  const Decoded d = Decode((*msgs)[0]);
  EXPECT_EQ(d.ifname, "wg0");
  EXPECT_FALSE(d.device_flags || d.private_key || d.listen_port || d.fwmark);
  EXPECT_TRUE(d.peers.empty());
}

TEST(NetlinkSet, RejectsBadInput) {
  DeviceConfig c;
  EXPECT_FALSE(wgnl::BuildSetDeviceRequests(kFamily, 1, "", c).has_value());
  // Seventeen characters, longer than an interface name may be (IFNAMSIZ is 16 bytes including the
  // NUL).
  EXPECT_FALSE(wgnl::BuildSetDeviceRequests(kFamily, 1, "a-very-long-name0", c).has_value());
  // 65536 seconds does not fit the 16-bit keepalive attribute.
  c.peers.emplace_back().persistent_keepalive = std::chrono::seconds(65536);
  auto r = wgnl::BuildSetDeviceRequests(kFamily, 1, "wg1", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
}

// Splits a configuration at `size` bytes and proves that the messages together say exactly
// what the configuration says, each device setting, peer setting and allowed IP once.
void CheckSplit(const DeviceConfig& c, std::size_t size, std::size_t min_messages) {
  auto msgs = wgnl::BuildSetDeviceRequests(kFamily, 7, "wg1", c, size);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
  ASSERT_GE(msgs->size(), min_messages);
  std::vector<std::pair<Key, std::vector<AllowedIP>>> seen;
  std::map<std::size_t, int> first_chunks;
  for (std::size_t i = 0; i < msgs->size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    ASSERT_LE((*msgs)[i].size(), size);
    const Decoded d = Decode((*msgs)[i]);
    // Sequence numbers continue from the first, one per message.
    EXPECT_EQ(d.seq, 7 + i);
    EXPECT_EQ(d.ifname, "wg1");
    EXPECT_EQ(d.flags, NLM_F_REQUEST | NLM_F_ACK);
    // Device settings appear only in the first message; later ones carry peers only, and none of
    // them may be empty.
    if (i == 0) {
      EXPECT_EQ(d.device_flags.has_value(), c.replace_peers);
      EXPECT_EQ(d.private_key, c.private_key);
    } else {
      EXPECT_FALSE(d.device_flags || d.private_key || d.listen_port || d.fwmark);
      EXPECT_FALSE(d.peers.empty());
    }
    for (const DecodedPeer& p : d.peers) {
      // An entry continues the previous one when it repeats the last key seen; this relies on
      // neighbouring peers in the configuration having different keys.
      const bool continues = !seen.empty() && seen.back().first == p.key;
      if (!continues) seen.push_back({p.key, {}});
      const std::size_t index = seen.size() - 1;
      ASSERT_LT(index, c.peers.size());
      const PeerConfig& want = c.peers[index];
      EXPECT_EQ(p.key, want.public_key);
      if (continues) {
        // A continuation may carry only more allowed IPs: no flags, endpoint, keepalive or
        // preshared key.
        EXPECT_FALSE(p.flags.has_value()) << "continuation of peer " << index;
        EXPECT_FALSE(p.endpoint || p.keepalive || p.has_preshared);
        EXPECT_FALSE(p.ips.empty());
      } else {
        // Counts first chunks per peer; the check below requires exactly one, so a peer restated
        // in full would be caught.
        ++first_chunks[index];
        EXPECT_EQ(p.flags, want.replace_allowed_ips ? std::optional<std::uint32_t>(
                                                          WGPEER_F_REPLACE_ALLOWEDIPS)
                                                    : std::nullopt);
        EXPECT_EQ(p.endpoint.has_value(), want.endpoint.has_value());
        EXPECT_EQ(p.keepalive.has_value(), want.persistent_keepalive.has_value());
      }
      // Allowed IPs are collected across chunks in message order and then compared with the
      // configured list as a whole.
      seen.back().second.insert(seen.back().second.end(), p.ips.begin(), p.ips.end());
    }
  }
  // Every configured peer must have appeared, in configuration order.
  ASSERT_EQ(seen.size(), c.peers.size());
  for (std::size_t i = 0; i < c.peers.size(); ++i) {
    EXPECT_EQ(first_chunks[i], 1) << "peer " << i;
    EXPECT_EQ(seen[i].second, c.peers[i].allowed_ips) << "peer " << i;
  }
}

// 301 peers: 300 ordinary ones with endpoints alternating between IPv4 and IPv6 and six allowed
// IPs each, then one peer with 1500 allowed IPs.
DeviceConfig LargeConfig() {
  DeviceConfig c;
  c.private_key = TestKey(9999);
  c.replace_peers = true;
  for (unsigned i = 0; i < 300; ++i) {
    PeerConfig p;
    p.public_key = TestKey(i);
    p.endpoint = ParseEndpoint(i % 2 ? "[2001:db8::5]:51820" : "198.51.100.3:51820").value();
    p.persistent_keepalive = std::chrono::seconds(25);
    p.replace_allowed_ips = true;
    for (unsigned j = 0; j < 6; ++j) {
      // Odd j gives an IPv6 /128 containing the peer number; even j gives an IPv4 /24. i % 256
      // keeps the octet valid, so IPv4 entries repeat across peers.
      p.allowed_ips.push_back(j % 2 ? IP("fd00:" + std::to_string(i) + "::" + std::to_string(j) +
                                         "/128")
                                    : IP("10." + std::to_string(i % 256) + "." +
                                         std::to_string(j) + ".0/24"));
    }
    c.peers.push_back(std::move(p));
  }
  // One peer whose allowed IPs alone need several messages.
  PeerConfig big;
  big.public_key = TestKey(5000);
  big.replace_allowed_ips = true;
  for (unsigned j = 0; j < 1500; ++j) {
    big.allowed_ips.push_back(IP("172.16." + std::to_string(j / 256) + "." +
                                 std::to_string(j % 256) + "/32"));
  }
  c.peers.push_back(std::move(big));
  return c;
}

TEST(NetlinkSet, LargeConfigSplitsAndResumes) {
  const DeviceConfig c = LargeConfig();
  // At least ten messages at the builder's default size.
  CheckSplit(c, wgnl::kSetMessageSize, 10);
}

TEST(NetlinkSet, TinyMessagesStillCarryEverything) {
  const DeviceConfig c = LargeConfig();
  // 256-byte messages force splits inside nearly every peer, giving at least a hundred messages.
  CheckSplit(c, 256, 100);
}

TEST(NetlinkSet, NoMessageOutgrowsAnAttributeLength) {
  // A peers attribute past 64 KiB would wrap its 16-bit length and the kernel would read a
  // different configuration than the one sent.
  const DeviceConfig c = LargeConfig();
  // Asks for 1 MiB messages; the builder must still keep each one within kMaxSetMessageSize.
  auto msgs = wgnl::BuildSetDeviceRequests(kFamily, 7, "wg1", c, std::size_t{1} << 20);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
  std::size_t total = 0;
  for (const auto& m : *msgs) {
    EXPECT_LE(m.size(), wgnl::kMaxSetMessageSize);
    total += m.size();
  }
  // Without this check the test would pass on a configuration that fits in one message anyway.
  ASSERT_GT(total, wgnl::kMaxSetMessageSize) << "the fixture must need more than one message";
  CheckSplit(c, std::size_t{1} << 20, 2);
}

TEST(NetlinkSet, RemovedPeerIsNeverSplitIntoAContinuation) {
  DeviceConfig c;
  PeerConfig& gone = c.peers.emplace_back();
  gone.public_key = TestKey(7);
  gone.remove = true;
  // 200 allowed IPs would need many 256-byte messages if they were sent.
  for (int i = 0; i < 200; ++i) gone.allowed_ips.push_back(IP("10.0." + std::to_string(i) + ".0/24"));
  auto msgs = wgnl::BuildSetDeviceRequests(kFamily, 1, "wg1", c, 256);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message();
  std::size_t entries = 0;
  for (const auto& m : *msgs) {
    for (const DecodedPeer& p : Decode(m).peers) {
      ++entries;
      EXPECT_EQ(p.flags, std::optional<std::uint32_t>(WGPEER_F_REMOVE_ME));
      EXPECT_TRUE(p.ips.empty());
    }
  }
  // Exactly one entry: the removal is sent once, and its allowed IPs are never sent.
  EXPECT_EQ(entries, 1u);
}

TEST(NetlinkSet, MessageTooSmallForOnePeer) {
  DeviceConfig c;
  c.peers.emplace_back().allowed_ips = {IP("10.0.0.0/8")};
  // 60 bytes leaves no room for the headers, the name and one peer with one allowed IP.
  auto r = wgnl::BuildSetDeviceRequests(kFamily, 1, "wg1", c, 60);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("too small"), std::string::npos) << r.error().message();
}

TEST(NetlinkGet, RequestIsADumpByName) {
  // The get request asks for a dump (NLM_F_DUMP), not an acknowledgement.
  const Decoded d = Decode(wgnl::BuildGetDeviceRequest(kFamily, 3, "wg1"));
  EXPECT_EQ(d.type, kFamily);
  EXPECT_EQ(d.flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(d.cmd, WG_CMD_GET_DEVICE);
  EXPECT_EQ(d.ifname, "wg1");
}

// ---- hand-built get-device dumps ----

class DumpBuilder {
public:
  // Starts a message in its own 8192-byte buffer. Data messages get the multipart flag and a
  // generic netlink header; control types below NLMSG_MIN_TYPE, such as DONE and ERROR, get no
  // generic header.
  nlmsghdr* Start(std::uint16_t type = kFamily) {
    buf_.emplace_back(8192);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.back().data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_MULTI;
    if (type >= NLMSG_MIN_TYPE) {
      auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
      g->cmd = WG_CMD_GET_DEVICE;
      g->version = 1;
    }
    return nlh;
  }
  // Ends the dump. ERROR carries an nlmsgerr with its error field set; DONE carries a bare int
  // that holds the code.
  void Done(int err, std::uint16_t type = NLMSG_DONE) {
    nlmsghdr* nlh = Start(type);
    if (type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
      e->error = err;
    } else {
      auto* e = static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int)));
      *e = err;
    }
  }
  // Cuts each buffer to the length libmnl has recorded in the header, which grows as attributes
  // are added.
  std::vector<wgnl::Message> Datagrams() const {
    std::vector<wgnl::Message> out;
    for (const auto& b : buf_) {
      const auto* nlh = reinterpret_cast<const nlmsghdr*>(b.data());
      out.emplace_back(b.begin(), b.begin() + nlh->nlmsg_len);
    }
    return out;
  }

private:
  // One buffer per message; Datagrams hands each back as its own datagram.
  std::vector<std::vector<std::uint8_t>> buf_;
};

// An allowed-IP nest of type 0 holding the family, the address (4 bytes for IPv4, 16 otherwise)
// and the mask.
void PutIP(nlmsghdr* nlh, const char* text) {
  const AllowedIP ip = IP(text);
  nlattr* n = mnl_attr_nest_start(nlh, 0);
  mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(ip.family));
  mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, ip.family == AF_INET ? 4 : 16, ip.address.data());
  mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, ip.cidr);
  mnl_attr_nest_end(nlh, n);
}

// A dump over three messages plus DONE. The first holds the device and the first peer with one
// allowed IP. The second restates the name, continues that peer by key with one more IP and starts
// a second peer. The third continues the second peer with two IPs. lo_index is the scope of the
// link-local endpoint.
std::vector<wgnl::Message> ThreeMessageDump(std::uint32_t lo_index) {
  DumpBuilder b;
  nlmsghdr* m = b.Start();
  mnl_attr_put_u32(m, WGDEVICE_A_IFINDEX, 7);
  mnl_attr_put_strz(m, WGDEVICE_A_IFNAME, "wg1");
  mnl_attr_put(m, WGDEVICE_A_PRIVATE_KEY, 32, TestKey(1).bytes().data());
  mnl_attr_put(m, WGDEVICE_A_PUBLIC_KEY, 32, TestKey(2).bytes().data());
  mnl_attr_put_u16(m, WGDEVICE_A_LISTEN_PORT, 51820);
  mnl_attr_put_u32(m, WGDEVICE_A_FWMARK, 0);
  nlattr* peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
  nlattr* a = mnl_attr_nest_start(m, 0);
  mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, TestKey(10).bytes().data());
  mnl_attr_put(m, WGPEER_A_PRESHARED_KEY, 32, TestKey(11).bytes().data());
  const Endpoint e6 = ParseEndpoint("[fe80::1%" + std::to_string(lo_index) + "]:51820").value();
  mnl_attr_put(m, WGPEER_A_ENDPOINT, sizeof(sockaddr_in6), &e6.in6);
  mnl_attr_put_u16(m, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
  const std::int64_t hs[2] = {1700000000, 5};
  mnl_attr_put(m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof hs, hs);
  mnl_attr_put_u64(m, WGPEER_A_RX_BYTES, 100);
  mnl_attr_put_u64(m, WGPEER_A_TX_BYTES, 200);
  nlattr* ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
  PutIP(m, "10.0.0.0/8");
  mnl_attr_nest_end(m, ips);
  mnl_attr_put_u32(m, WGPEER_A_PROTOCOL_VERSION, 1);
  mnl_attr_nest_end(m, a);
  mnl_attr_nest_end(m, peers);

  // The first peer's allowed IPs continue here, then a second peer starts.
  m = b.Start();
  mnl_attr_put_strz(m, WGDEVICE_A_IFNAME, "wg1");
  peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
  a = mnl_attr_nest_start(m, 0);
  mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, TestKey(10).bytes().data());
  ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
  PutIP(m, "192.168.0.0/16");
  mnl_attr_nest_end(m, ips);
  mnl_attr_nest_end(m, a);
  a = mnl_attr_nest_start(m, 0);
  mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, TestKey(20).bytes().data());
  // A zero handshake time, which the parser reports as no handshake at all.
  const std::int64_t zero[2] = {0, 0};
  mnl_attr_put(m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof zero, zero);
  const Endpoint e4 = ParseEndpoint("198.51.100.3:4500").value();
  mnl_attr_put(m, WGPEER_A_ENDPOINT, sizeof(sockaddr_in), &e4.in4);
  ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
  PutIP(m, "fd00::/64");
  mnl_attr_nest_end(m, ips);
  mnl_attr_nest_end(m, a);
  mnl_attr_nest_end(m, peers);

  m = b.Start();
  mnl_attr_put_strz(m, WGDEVICE_A_IFNAME, "wg1");
  peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
  a = mnl_attr_nest_start(m, 0);
  mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, TestKey(20).bytes().data());
  ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
  PutIP(m, "fd01::/64");
  PutIP(m, "0.0.0.0/0");
  mnl_attr_nest_end(m, ips);
  mnl_attr_nest_end(m, a);
  mnl_attr_nest_end(m, peers);
  b.Done(0);
  return b.Datagrams();
}

void CheckMerged(const Device& d) {
  EXPECT_EQ(d.name, "wg1");
  EXPECT_EQ(d.ifindex, 7);
  EXPECT_EQ(d.private_key, TestKey(1));
  EXPECT_EQ(d.public_key, TestKey(2));
  EXPECT_EQ(d.listen_port, 51820);
  ASSERT_EQ(d.peers.size(), 2u);
  const Peer& a = d.peers[0];
  EXPECT_EQ(a.public_key, TestKey(10));
  EXPECT_EQ(a.preshared_key, TestKey(11));
  // The scope index reads back as the loopback name.
  EXPECT_EQ(EndpointText(a.endpoint), "[fe80::1%lo]:51820");
  EXPECT_EQ(a.persistent_keepalive, std::chrono::seconds(25));
  ASSERT_TRUE(a.last_handshake.has_value());
  EXPECT_EQ(a.last_handshake->tv_sec, 1700000000);
  EXPECT_EQ(a.last_handshake->tv_nsec, 5);
  EXPECT_EQ(a.rx_bytes, 100);
  EXPECT_EQ(a.tx_bytes, 200);
  EXPECT_EQ(a.protocol_version, 1);
  // Allowed IPs from both messages, in the order they were sent.
  EXPECT_EQ(AllowedIPsText(a.allowed_ips), "10.0.0.0/8,192.168.0.0/16");
  const Peer& b = d.peers[1];
  EXPECT_EQ(b.public_key, TestKey(20));
  EXPECT_FALSE(b.last_handshake.has_value());
  EXPECT_EQ(EndpointText(b.endpoint), "198.51.100.3:4500");
  // Three IPs from two messages, with IPv6 and IPv4 mixed.
  EXPECT_EQ(AllowedIPsText(b.allowed_ips), "fd00::/64,fd01::/64,0.0.0.0/0");
}

TEST(NetlinkGet, MergesADumpOverSeveralDatagrams) {
  wgnl::DumpParser parser;
  // if_nametoindex gives the loopback index, so the endpoint's scope names an interface that
  // exists.
  for (const auto& dgram : ThreeMessageDump(if_nametoindex("lo"))) {
    // done stays false until the DONE message has been fed.
    EXPECT_FALSE(parser.done);
    ASSERT_TRUE(parser.Feed(dgram).has_value());
  }
  EXPECT_TRUE(parser.done);
  CheckMerged(parser.device);
}

TEST(NetlinkGet, MergesADumpInOneDatagram) {
  wgnl::Message all;
  // All messages in one buffer. libmnl keeps every message length a multiple of four, so they lie
  // back to back, and the parser must walk several messages in one datagram.
  for (const auto& dgram : ThreeMessageDump(if_nametoindex("lo"))) all.insert(all.end(), dgram.begin(), dgram.end());
  wgnl::DumpParser parser;
  ASSERT_TRUE(parser.Feed(all).has_value());
  EXPECT_TRUE(parser.done);
  CheckMerged(parser.device);
}

TEST(NetlinkGet, InterruptedDumpIsMarkedForAnotherTry) {
  for (bool intr : {false, true}) {
    auto dump = ThreeMessageDump(if_nametoindex("lo"));
    auto* second = reinterpret_cast<nlmsghdr*>(dump[1].data());
    // Only the second message is marked. The dump still completes, with interrupted set so that
    // the caller can try again.
    if (intr) second->nlmsg_flags |= NLM_F_DUMP_INTR;
    wgnl::DumpParser parser;
    for (const auto& dgram : dump) ASSERT_TRUE(parser.Feed(dgram).has_value());
    EXPECT_TRUE(parser.done);
    EXPECT_EQ(parser.interrupted, intr);
  }
}

TEST(NetlinkGet, ErrorsOfTheDump) {
  {
    DumpBuilder b;
    // DONE with a negative errno fails with that errno's text.
    b.Done(-ENODEV);
    wgnl::DumpParser parser;
    auto r = parser.Feed(b.Datagrams()[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no such device");
  }
  {
    DumpBuilder b;
    // The same mapping through an ERROR message.
    b.Done(-EPERM, NLMSG_ERROR);
    wgnl::DumpParser parser;
    auto r = parser.Feed(b.Datagrams()[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "operation not permitted");
  }
  {
    // A peer whose key has the wrong length.
    DumpBuilder b;
    nlmsghdr* m = b.Start();
    nlattr* peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
    nlattr* a = mnl_attr_nest_start(m, 0);
    // 31 bytes instead of 32 must be refused.
    mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 31, TestKey(1).bytes().data());
    mnl_attr_nest_end(m, a);
    mnl_attr_nest_end(m, peers);
    wgnl::DumpParser parser;
    EXPECT_FALSE(parser.Feed(b.Datagrams()[0]).has_value());
  }
  {
    // Truncated garbage is refused, not read past its end.
    wgnl::Message junk = ThreeMessageDump(if_nametoindex("lo"))[0];
    // Cuts into the last attribute, so the header's length exceeds the datagram; either an error
    // or an unfinished dump is accepted.
    junk.resize(junk.size() - 9);
    wgnl::DumpParser parser;
    EXPECT_FALSE(parser.Feed(junk).has_value() && parser.done);
  }
}

TEST(NetlinkGet, ErrorCodesNoErrnoHasAreProtocolErrors) {
  struct Case {
    int code;
    std::string want;
  };
  // INT_MIN cannot be negated within an int, so it must be mapped without flipping its sign; -4096
  // and -70000 must also give the generic text.
  const Case cases[] = {
      {-ENODEV, "no such device"},
      {std::numeric_limits<int>::min(), "protocol error"},
      {-4096, "protocol error"},
      {-70000, "protocol error"},
  };
  for (const auto& c : cases) {
    // Both DONE and ERROR carry the code, and both must map it the same way.
    for (const std::uint16_t type : {std::uint16_t{NLMSG_DONE}, std::uint16_t{NLMSG_ERROR}}) {
      DumpBuilder b;
      b.Done(c.code, type);
      wgnl::DumpParser parser;
      auto r = parser.Feed(b.Datagrams()[0]);
      ASSERT_FALSE(r.has_value()) << c.code;
      EXPECT_EQ(r.error().message(), c.want) << c.code << " in type " << type;
    }
  }
}

TEST(NetlinkGet, MessageLengthsPastTheDatagramAreNotFollowed) {
  // libmnl reads a length with the top bit set as negative, takes it for one that fits and
  // jumps that far: such a message must end the walk, alone or after a good message.
  const std::uint32_t lengths[] = {0x80000000u, 0xeeeeeeeeu, 0xffffffffu, 0x7fffffffu, 17};
  for (const std::uint32_t len : lengths) {
    // A bare header plus four bytes of filler; its length field is overwritten next.
    wgnl::Message bad(sizeof(nlmsghdr) + 4, 0xee);
    std::memcpy(bad.data(), &len, sizeof len);
    // The same bad message after a good first message, so the walk meets it partway through the
    // datagram.
    wgnl::Message after = ThreeMessageDump(if_nametoindex("lo"))[0];
    after.insert(after.end(), bad.begin(), bad.end());
    for (const wgnl::Message& datagram : {bad, after}) {
      wgnl::DumpParser parser;
      (void)parser.Feed(datagram);
      // The parser must stop without declaring the dump complete; ParseFamilyReply then runs on
      // the same bytes, and its result is ignored.
      EXPECT_FALSE(parser.done) << std::hex << len;
      (void)wgnl::ParseFamilyReply(datagram);
    }
  }
}

TEST(NetlinkFamily, ReplyAndAbsentFamily) {
  DumpBuilder b;
  // A controller reply carrying the family name and id.
  nlmsghdr* m = b.Start(GENL_ID_CTRL);
  mnl_attr_put_strz(m, CTRL_ATTR_FAMILY_NAME, "wireguard");
  mnl_attr_put_u16(m, CTRL_ATTR_FAMILY_ID, 0x1d);
  auto id = wgnl::ParseFamilyReply(b.Datagrams()[0]);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 0x1d);

  DumpBuilder absent;
  // ENOENT from the controller means the family is not registered; ParseFamilyReply reports this
  // as id 0, not as an error.
  absent.Done(-ENOENT, NLMSG_ERROR);
  auto none = wgnl::ParseFamilyReply(absent.Datagrams()[0]);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);

  // The family lookup request goes to the controller with the GETFAMILY command.
  const Decoded d = Decode(wgnl::BuildGetFamilyRequest(5));
  EXPECT_EQ(d.type, GENL_ID_CTRL);
  EXPECT_EQ(d.cmd, CTRL_CMD_GETFAMILY);
}

}  // namespace
}  // namespace zorlin::tunnel
