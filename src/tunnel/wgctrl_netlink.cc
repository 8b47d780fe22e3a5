/*
 * Builds WireGuard generic-netlink requests, parses their replies, and runs them over netlink
 * sockets. The wgnl functions only build and parse bytes: a family lookup, a get-device dump
 * request, and a set-device configuration split into size-limited messages, while DumpParser folds
 * a dump's replies into one Device. The wgnl_io functions open a fresh socket for each call, send,
 * and feed each received datagram to libmnl with this file's own control callbacks. Before libmnl
 * sees a datagram, WholeMessages trims it to its complete messages and TakeDumpInterrupted clears
 * the interrupted mark. Dumps marked as interrupted are requested again, up to kDumpAttempts
 * times.
 */
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "tunnel/wgctrl_internal.h"
#include "util/message_format.h"

namespace zorlin::tunnel {
namespace {

// libmnl's iteration macros assign from void*, which C++ refuses; this walks the same way.
class AttrRange {
public:
  // An iterator holding nullptr is the end; left_ counts the bytes from the current attribute to
  // the end of the range.
  class Iterator {
  public:
    Iterator(const nlattr* attr, int left) : attr_(attr), left_(left) {}
    const nlattr* operator*() const { return attr_; }
    Iterator& operator++() {
      // The current attribute's aligned length comes off the remainder before the step, so
      // mnl_attr_ok judges the next attribute against what is really left; one whose length
      // overruns ends the walk instead of being read.
      left_ -= static_cast<int>(MNL_ALIGN(attr_->nla_len));
      attr_ = mnl_attr_next(attr_);
      if (!mnl_attr_ok(attr_, left_)) attr_ = nullptr;
      return *this;
    }
    // Only the pointer is compared, so any iterator that ran out equals end() whatever its left_.
    bool operator!=(const Iterator& other) const { return attr_ != other.attr_; }

  private:
    const nlattr* attr_;
    int left_;
  };

  AttrRange(const void* start, std::size_t len)
      : start_(static_cast<const nlattr*>(start)), len_(static_cast<int>(len)) {}
  // The first attribute is checked as well, so an empty or truncated payload gives an empty range.
  Iterator begin() const { return Iterator(mnl_attr_ok(start_, len_) ? start_ : nullptr, len_); }
  Iterator end() const { return Iterator(nullptr, 0); }

private:
  const nlattr* start_;
  int len_;
};

// The bytes of the whole messages at the start of a datagram. libmnl takes a message length with
// the top bit set for a negative number, so for one that fits, and walks off the buffer; such a
// message, and what follows it, is left out here as libmnl leaves out any message that overruns.
std::size_t WholeMessages(const std::uint8_t* data, std::size_t size) {
  // at never passes size (see the clamp below), so size - at cannot underflow. A length with its
  // top bit set is huge as an unsigned value and fails the bound check.
  std::size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    // Stops at a header that claims less than itself or more than remains. Example: size 100, the
    // first message has nlmsg_len 36, so at becomes 36; the next claims 80 of the 64 left, so 36
    // is returned.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) break;
    // The last message may lack its padding: nlmsg_len 34 in a 34-byte remainder aligns to 36, and
    // the clamp keeps at at 34.
    at += std::min<std::size_t>(MNL_ALIGN(header.nlmsg_len), size - at);
  }
  return at;
}

// libmnl fails a message marked NLM_F_DUMP_INTR outright, dropping the rest of its datagram and
// with it the end of the dump. The mark is taken off the first `size` bytes here (which must be
// whole messages) so the dump is read to its end, and the caller asks again; true if any had it.
bool TakeDumpInterrupted(std::uint8_t* data, std::size_t size) {
  // The headers are copied in and out with memcpy because a datagram's bytes need not be aligned
  // for nlmsghdr.
  bool any = false;
  for (std::size_t at = 0; at < size;) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      header.nlmsg_flags &= static_cast<std::uint16_t>(~NLM_F_DUMP_INTR);
      std::memcpy(data + at, &header, sizeof header);
      any = true;
    }
    // Safe only because size covers whole messages (WholeMessages' result). The padding of the
    // last message may carry at past size, which ends the loop.
    at += MNL_ALIGN(header.nlmsg_len);
  }
  return any;
}

// The attributes after a fixed header of `offset` bytes. A message shorter than that leaves tail
// at or before start, and the range is empty.
AttrRange Attrs(const nlmsghdr* nlh, std::size_t offset) {
  const auto* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  return AttrRange(start, tail > start ? static_cast<std::size_t>(tail - start) : 0);
}

AttrRange Nested(const nlattr* attr) {
  return AttrRange(mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr));
}

}  // namespace
namespace wgnl {
namespace {

// Starts a generic-netlink message in `buf`.
nlmsghdr* PutGenlHeader(Message& buf, std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                        std::uint8_t cmd, std::uint8_t version) {
  // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len. The extra header extends nlmsg_len,
  // so attributes follow the genl header.
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

// Trims the buffer to the bytes written, so the unused rest of the buffer is never sent.
Message Finish(Message buf, const nlmsghdr* nlh) {
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// The _check puts refuse to grow the message past `size`. On any failure the nest is cancelled, so
// the message never holds half an entry. CheckConfig has already limited the family to AF_INET or
// AF_INET6, so the length is 16 or 4.
bool PutAllowedIP(nlmsghdr* nlh, std::size_t size, const AllowedIP& ip) {
  nlattr* nest = mnl_attr_nest_start_check(nlh, size, 0);
  if (nest == nullptr) return false;
  const bool ok =
      mnl_attr_put_u16_check(nlh, size, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(ip.family)) &&
      mnl_attr_put_check(nlh, size, WGALLOWEDIP_A_IPADDR, ip.family == AF_INET6 ? 16 : 4,
                         ip.address.data()) &&
      mnl_attr_put_u8_check(nlh, size, WGALLOWEDIP_A_CIDR_MASK, ip.cidr);
  if (!ok) {
    mnl_attr_nest_cancel(nlh, nest);
    return false;
  }
  mnl_attr_nest_end(nlh, nest);
  return true;
}

// The attributes a peer carries only in its first chunk.
bool PutPeerSettings(nlmsghdr* nlh, std::size_t size, const PeerConfig& peer) {
  // The flags attribute goes out only when at least one flag is set.
  std::uint32_t flags = 0;
  if (peer.remove) flags |= WGPEER_F_REMOVE_ME;
  if (peer.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  if (peer.update_only) flags |= WGPEER_F_UPDATE_ONLY;
  if (flags != 0 && !mnl_attr_put_u32_check(nlh, size, WGPEER_A_FLAGS, flags)) return false;
  if (peer.preshared_key &&
      !mnl_attr_put_check(nlh, size, WGPEER_A_PRESHARED_KEY, Key::kSize,
                          peer.preshared_key->bytes().data())) {
    return false;
  }
  if (peer.endpoint &&
      !mnl_attr_put_check(nlh, size, WGPEER_A_ENDPOINT, peer.endpoint->size(),
                          &peer.endpoint->addr)) {
    return false;
  }
  if (peer.persistent_keepalive &&
      !mnl_attr_put_u16_check(nlh, size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                              static_cast<std::uint16_t>(peer.persistent_keepalive->count()))) {
    return false;
  }
  return true;
}

// Runs before any message is built, so a bad configuration yields no messages at all. The name
// must leave room for the NUL: with IFNAMSIZ 16, at most 15 characters.
util::Status CheckConfig(std::string_view name, const DeviceConfig& config) {
  if (name.empty() || name.size() >= IFNAMSIZ) return util::Errorf("invalid device name %q", name);
  for (const PeerConfig& peer : config.peers) {
    if (peer.persistent_keepalive &&
        (peer.persistent_keepalive->count() < 0 || peer.persistent_keepalive->count() > 65535)) {
      return util::Errorf("peer %s: persistent keepalive %v out of range 0s..65535s",
                          KeyText(peer.public_key), *peer.persistent_keepalive);
    }
    for (const AllowedIP& ip : peer.allowed_ips) {
      if ((ip.family != AF_INET && ip.family != AF_INET6) ||
          ip.cidr > (ip.family == AF_INET ? 32 : 128)) {
        return util::Errorf("peer %s: invalid allowed IP", KeyText(peer.public_key));
      }
    }
    if (peer.endpoint && peer.endpoint->family() != AF_INET &&
        peer.endpoint->family() != AF_INET6) {
      return util::Errorf("peer %s: invalid endpoint", KeyText(peer.public_key));
    }
  }
  return {};
}

// A repeated attribute overwrites the earlier one, and unknown ones are skipped. All three
// attributes are required.
std::optional<AllowedIP> ParseAllowedIPNest(const nlattr* nest) {
  AllowedIP ip;
  bool have_family = false, have_addr = false, have_cidr = false;
  const void* addr = nullptr;
  std::size_t addr_len = 0;
  for (const nlattr* attr : Nested(nest)) {
    switch (mnl_attr_get_type(attr)) {
      case WGALLOWEDIP_A_FAMILY:
        if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return std::nullopt;
        ip.family = mnl_attr_get_u16(attr);
        have_family = true;
        break;
      case WGALLOWEDIP_A_IPADDR:
        addr = mnl_attr_get_payload(attr);
        addr_len = mnl_attr_get_payload_len(attr);
        have_addr = true;
        break;
      case WGALLOWEDIP_A_CIDR_MASK:
        if (mnl_attr_validate(attr, MNL_TYPE_U8) < 0) return std::nullopt;
        ip.cidr = mnl_attr_get_u8(attr);
        have_cidr = true;
        break;
      default:
        break;
    }
  }
  if (!have_family || !have_addr || !have_cidr) return std::nullopt;
  const std::size_t want = ip.family == AF_INET ? 4 : ip.family == AF_INET6 ? 16 : 0;
  // Only `want` bytes are copied, so a longer address payload is accepted. The prefix is bounded
  // by the address bits, e.g. want 4 allows cidr up to 32.
  if (want == 0 || addr_len < want || ip.cidr > want * 8) return std::nullopt;
  std::memcpy(ip.address.data(), addr, want);
  return ip;
}

// have_key reports whether a public key was seen, so Merge can reject a peer without one.
util::Status ParsePeerNest(const nlattr* nest, Peer& peer, bool& have_key) {
  for (const nlattr* attr : Nested(nest)) {
    const std::size_t len = mnl_attr_get_payload_len(attr);
    const void* data = mnl_attr_get_payload(attr);
    switch (mnl_attr_get_type(attr)) {
      case WGPEER_A_PUBLIC_KEY:
      case WGPEER_A_PRESHARED_KEY: {
        if (len != Key::kSize) return util::Fail("peer key of the wrong length");
        Key::Bytes bytes;
        std::memcpy(bytes.data(), data, Key::kSize);
        if (mnl_attr_get_type(attr) == WGPEER_A_PUBLIC_KEY) {
          peer.public_key = Key(bytes);
          have_key = true;
        } else {
          peer.preshared_key = Key(bytes);
        }
        break;
      }
      case WGPEER_A_ENDPOINT:
        peer.endpoint = Endpoint::FromSockaddr(data, len);
        break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return util::Fail("bad keepalive");
        peer.persistent_keepalive = std::chrono::seconds(mnl_attr_get_u16(attr));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME: {
        // Two 64-bit fields, 16 bytes; any other payload length is refused below.
        struct {
          std::int64_t sec;
          std::int64_t nsec;
        } ts;
        if (len != sizeof ts) return util::Fail("bad handshake time");
        std::memcpy(&ts, data, sizeof ts);
        // An all-zero time means no handshake, and last_handshake is then left as it was.
        if (ts.sec != 0 || ts.nsec != 0) {
          timespec when{};
          when.tv_sec = static_cast<time_t>(ts.sec);
          when.tv_nsec = static_cast<long>(ts.nsec);
          peer.last_handshake = when;
        }
        break;
      }
      case WGPEER_A_RX_BYTES:
      case WGPEER_A_TX_BYTES: {
        if (mnl_attr_validate(attr, MNL_TYPE_U64) < 0) return util::Fail("bad byte count");
        const auto v = static_cast<std::int64_t>(mnl_attr_get_u64(attr));
        (mnl_attr_get_type(attr) == WGPEER_A_RX_BYTES ? peer.rx_bytes : peer.tx_bytes) = v;
        break;
      }
      case WGPEER_A_PROTOCOL_VERSION:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return util::Fail("bad protocol version");
        peer.protocol_version = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case WGPEER_A_ALLOWEDIPS: {
        // Each nested entry is one allowed IP; a single malformed entry fails the whole peer.
        for (const nlattr* ip_attr : Nested(attr)) {
          auto ip = ParseAllowedIPNest(ip_attr);
          if (!ip) return util::Fail("bad allowed IP");
          peer.allowed_ips.push_back(*ip);
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// The errno of a negative error code from the kernel; EPROTO for a value no errno has (whose
// negation may not even be an int).
int ErrnoOf(int code) {
  // Example: -2 gives 2 and 13 stays 13. INT_MIN fails the range test, so it is never negated, and
  // it ends as EPROTO.
  constexpr int kMaxErrno = 4095;
  const int e = code < 0 && code >= -kMaxErrno ? -code : code;
  return e > 0 && e <= kMaxErrno ? e : EPROTO;
}

// The pair is the parser and the status of its last Merge. Keeping the status lets Feed tell a
// parse failure from a kernel error.
int DataCb(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<std::pair<DumpParser*, util::Status>*>(data);
  state->second = state->first->Merge(nlh);
  return state->second ? MNL_CB_OK : MNL_CB_ERROR;
}

// The end of a dump carries the dump's own error code.
int DoneCb(const nlmsghdr* nlh, void*) {
  // A payload too short to hold the code counts as success; MNL_CB_STOP ends the dump.
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
    int err;
    std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
    if (err < 0) {
      errno = ErrnoOf(err);
      return MNL_CB_ERROR;
    }
  }
  return MNL_CB_STOP;
}

// Passing our own control callbacks turns off libmnl's defaults, so errors are read here too.
int ErrorCb(const nlmsghdr* nlh, void*) {
  // A zero error is the acknowledgement and stops the run; a negative one becomes errno.
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  nlmsgerr err;
  std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
  if (err.error == 0) return MNL_CB_STOP;
  errno = ErrnoOf(err.error);
  return MNL_CB_ERROR;
}

int NoopCb(const nlmsghdr*, void*) { return MNL_CB_OK; }

// Reports the overrun as ENOSPC, so Feed and Transact fail with that errno.
int OverrunCb(const nlmsghdr*, void*) {
  errno = ENOSPC;
  return MNL_CB_ERROR;
}

}  // namespace

// NLM_F_ACK makes the kernel follow the reply with an acknowledgement, which ErrorCb turns into
// the stop.
Message BuildGetFamilyRequest(std::uint32_t seq) {
  Message buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = PutGenlHeader(buf, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, seq,
                                CTRL_CMD_GETFAMILY, 1);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  return Finish(std::move(buf), nlh);
}

Message BuildGetDeviceRequest(std::uint16_t family, std::uint32_t seq, std::string_view name) {
  Message buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = PutGenlHeader(buf, family, NLM_F_REQUEST | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE,
                                WG_GENL_VERSION);
  // The name is cut to IFNAMSIZ - 1 bytes: a 20-character name is sent as its first 15.
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, std::string(name.substr(0, IFNAMSIZ - 1)).c_str());
  return Finish(std::move(buf), nlh);
}

// Example with device "wg0", no other settings, 4096-byte messages and one peer with 300 IPv4
// networks. The headers, name, peer nests, key and allowed-IP nest take 76 bytes, and each allowed
// IP takes 28. The messages then carry 143, 143 and 14 of the networks, with sequence numbers seq,
// seq+1 and seq+2.
util::Result<std::vector<Message>> BuildSetDeviceRequests(std::uint16_t family, std::uint32_t seq,
                                                          std::string_view name,
                                                          const DeviceConfig& config,
                                                          std::size_t message_size) {
  if (auto ok = CheckConfig(name, config); !ok) return util::Fail(ok.error());
  // Larger sizes are clamped so no attribute length can wrap.
  message_size = std::min(message_size, kMaxSetMessageSize);
  const std::string ifname(name);
  std::vector<Message> out;
  std::size_t peer_index = 0;
  std::size_t ip_index = 0;
  // Set once a peer's first chunk went out, so its continuation carries no settings.
  bool peer_continues = false;
  // A do-while, so a configuration with no peers still yields one message carrying the device
  // settings.
  do {
    Message buf(message_size);
    nlmsghdr* nlh = PutGenlHeader(buf, family, NLM_F_REQUEST | NLM_F_ACK,
                                  seq + static_cast<std::uint32_t>(out.size()), WG_CMD_SET_DEVICE,
                                  WG_GENL_VERSION);
    const std::size_t size = message_size;
    bool ok = mnl_attr_put_strz_check(nlh, size, WGDEVICE_A_IFNAME, ifname.c_str());
    // The device settings go only into the first message; every message repeats the name, which
    // the kernel needs to find the device.
    if (out.empty()) {
      if (ok && config.replace_peers) {
        ok = mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
      }
      if (ok && config.private_key) {
        ok = mnl_attr_put_check(nlh, size, WGDEVICE_A_PRIVATE_KEY, Key::kSize,
                                config.private_key->bytes().data());
      }
      if (ok && config.listen_port) {
        ok = mnl_attr_put_u16_check(nlh, size, WGDEVICE_A_LISTEN_PORT, *config.listen_port);
      }
      if (ok && config.fwmark) {
        ok = mnl_attr_put_u32_check(nlh, size, WGDEVICE_A_FWMARK, *config.fwmark);
      }
    }
    // Failing here means this message cannot hold even the name and, for the first message, the
    // settings. No later message would have more room.
    if (!ok) return util::Errorf("message of %d bytes too small for the device settings", size);

    // Taken before the push_back at the end changes out.empty().
    const bool first_message = out.empty();
    bool added_any = false;
    if (peer_index < config.peers.size()) {
      nlattr* peers = mnl_attr_nest_start_check(nlh, size, WGDEVICE_A_PEERS);
      // If the peers nest itself does not fit, nothing is added, and the check below fails for any
      // message after the first.
      while (peers != nullptr && peer_index < config.peers.size()) {
        const PeerConfig& peer = config.peers[peer_index];
        nlattr* peer_nest = mnl_attr_nest_start_check(nlh, size, 0);
        if (peer_nest == nullptr) break;
        bool fits = mnl_attr_put_check(nlh, size, WGPEER_A_PUBLIC_KEY, Key::kSize,
                                       peer.public_key.bytes().data());
        // A continuation carries only the key, plus the update-only flag when the peer has it.
        if (fits && peer_continues) {
          // Without it a continuation would create a peer that the first chunk left alone.
          if (peer.update_only) {
            fits = mnl_attr_put_u32_check(nlh, size, WGPEER_A_FLAGS, WGPEER_F_UPDATE_ONLY);
          }
        } else if (fits) {
          fits = PutPeerSettings(nlh, size, peer);
        }
        // Even the peer's header did not fit: it is cancelled and the peer starts over in the next
        // message.
        if (!fits) {
          mnl_attr_nest_cancel(nlh, peer_nest);
          break;
        }
        std::size_t ips_added = 0;
        // A peer being removed takes no addresses: a continuation chunk carrying them would
        // create it again.
        if (!peer.remove && ip_index < peer.allowed_ips.size()) {
          if (nlattr* ips = mnl_attr_nest_start_check(nlh, size, WGPEER_A_ALLOWEDIPS)) {
            while (ip_index + ips_added < peer.allowed_ips.size() &&
                   PutAllowedIP(nlh, size, peer.allowed_ips[ip_index + ips_added])) {
              ++ips_added;
            }
            // An empty allowed-IP nest is cancelled rather than sent.
            if (ips_added == 0) {
              mnl_attr_nest_cancel(nlh, ips);
            } else {
              mnl_attr_nest_end(nlh, ips);
            }
          }
          if (ip_index + ips_added < peer.allowed_ips.size()) {
            // A chunk without addresses would only repeat the peer; it goes whole into the
            // next message instead.
            if (ips_added == 0) {
              mnl_attr_nest_cancel(nlh, peer_nest);
              break;
            }
            // Part of the networks fit: the peer is closed and this message ends, and the next
            // message resumes at the new ip_index.
            mnl_attr_nest_end(nlh, peer_nest);
            ip_index += ips_added;
            peer_continues = true;
            added_any = true;
            break;
          }
        }
        // The peer is complete, so the next peer starts from its first network with its own
        // settings.
        mnl_attr_nest_end(nlh, peer_nest);
        added_any = true;
        ++peer_index;
        ip_index = 0;
        peer_continues = false;
      }
      // The peers nest is kept only if at least one peer chunk went into it.
      if (peers != nullptr) {
        if (added_any) {
          mnl_attr_nest_end(nlh, peers);
        } else {
          mnl_attr_nest_cancel(nlh, peers);
        }
      }
    }
    // A later message that holds no peer at all would repeat forever, so this is an error instead.
    if (!first_message && !added_any) {
      return util::Errorf("message of %d bytes too small for one peer", message_size);
    }
    out.push_back(Finish(std::move(buf), nlh));
  } while (peer_index < config.peers.size());
  return out;
}

// The genl header must be there before the attributes that follow it. Attributes seen again in
// later messages overwrite the device fields.
util::Status DumpParser::Merge(const nlmsghdr* nlh) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) {
    return util::Fail("short wireguard message");
  }
  for (const nlattr* attr : Attrs(nlh, sizeof(genlmsghdr))) {
    const std::size_t len = mnl_attr_get_payload_len(attr);
    const void* data = mnl_attr_get_payload(attr);
    switch (mnl_attr_get_type(attr)) {
      case WGDEVICE_A_IFINDEX:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return util::Fail("bad ifindex");
        device.ifindex = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case WGDEVICE_A_IFNAME:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return util::Fail("bad ifname");
        device.name = mnl_attr_get_str(attr);
        break;
      case WGDEVICE_A_PRIVATE_KEY:
      case WGDEVICE_A_PUBLIC_KEY: {
        if (len != Key::kSize) return util::Fail("device key of the wrong length");
        Key::Bytes bytes;
        std::memcpy(bytes.data(), data, Key::kSize);
        (mnl_attr_get_type(attr) == WGDEVICE_A_PRIVATE_KEY ? device.private_key
                                                           : device.public_key) = Key(bytes);
        break;
      }
      case WGDEVICE_A_LISTEN_PORT:
        if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) return util::Fail("bad listen port");
        device.listen_port = mnl_attr_get_u16(attr);
        break;
      case WGDEVICE_A_FWMARK:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return util::Fail("bad fwmark");
        device.fwmark = mnl_attr_get_u32(attr);
        break;
      case WGDEVICE_A_PEERS: {
        for (const nlattr* peer_attr : Nested(attr)) {
          Peer peer;
          bool have_key = false;
          if (auto ok = ParsePeerNest(peer_attr, peer, have_key); !ok) return ok;
          if (!have_key) return util::Fail("peer without public key");
          // The kernel continues a peer whose allowed IPs overflowed a message in the next one,
          // repeating only its key.
          if (!device.peers.empty() && device.peers.back().public_key == peer.public_key) {
            auto& ips = device.peers.back().allowed_ips;
            ips.insert(ips.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
          } else {
            device.peers.push_back(std::move(peer));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// seq and portid go to mnl_cb_run2, which checks each message against them.
util::Status DumpParser::Feed(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                              std::uint32_t portid) {
  // Once the dump is done, further datagrams are ignored.
  if (done) return {};
  std::pair<DumpParser*, util::Status> state{this, {}};
  // Every control type below NLMSG_MIN_TYPE gets an entry, with handlers for noop, error, done and
  // overrun.
  mnl_cb_t ctl[NLMSG_MIN_TYPE] = {};
  ctl[NLMSG_NOOP] = NoopCb;
  ctl[NLMSG_ERROR] = ErrorCb;
  ctl[NLMSG_DONE] = DoneCb;
  ctl[NLMSG_OVERRUN] = OverrunCb;
  // A trailing partial message is dropped along with whatever follows it.
  const std::size_t whole = WholeMessages(datagram.data(), datagram.size());
  // The datagram is the caller's, so the mark comes off a copy.
  Message unmarked(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(whole));
  if (TakeDumpInterrupted(unmarked.data(), unmarked.size())) interrupted = true;
  const std::uint8_t* run = unmarked.data();
  // Cleared so a stale errno is not reported when a callback fails without setting one.
  errno = 0;
  const int rc = mnl_cb_run2(run, whole, seq, portid, DataCb, &state, ctl, NLMSG_MIN_TYPE);
  if (rc == MNL_CB_ERROR) {
    // A parse failure from Merge takes precedence over errno.
    if (!state.second) return state.second;
    return util::Fail(util::ErrnoError(errno != 0 ? errno : EPROTO));
  }
  // MNL_CB_STOP comes only from DoneCb, or from ErrorCb reading an acknowledgement.
  if (rc == MNL_CB_STOP) done = true;
  return {};
}

namespace {

// Keeps the last valid family ID found; id stays 0 if none is present.
int FamilyCb(const nlmsghdr* nlh, void* data) {
  auto* id = static_cast<std::uint16_t*>(data);
  for (const nlattr* attr : Attrs(nlh, sizeof(genlmsghdr))) {
    if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID &&
        mnl_attr_validate(attr, MNL_TYPE_U16) >= 0) {
      *id = mnl_attr_get_u16(attr);
    }
  }
  return MNL_CB_OK;
}

}  // namespace

// mnl_cb_run uses libmnl's default control handling, which turns a kernel error message into
// errno. ENOENT means the kernel has no such family, and the result is 0.
util::Result<std::uint16_t> ParseFamilyReply(std::span<const std::uint8_t> datagram) {
  std::uint16_t id = 0;
  errno = 0;
  const int rc = mnl_cb_run(datagram.data(), WholeMessages(datagram.data(), datagram.size()), 0, 0,
                            FamilyCb, &id);
  if (rc == MNL_CB_ERROR) {
    if (errno == ENOENT) return 0;
    return util::Fail(util::ErrnoError(errno != 0 ? errno : EPROTO));
  }
  return id;
}

}  // namespace wgnl

namespace wgnl_io {
namespace {

// The receive buffer for each datagram, 32 KiB.
constexpr std::size_t kReceiveSize = 32768;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

util::Result<Socket> OpenSocket(int bus) {
  Socket s(mnl_socket_open2(bus, SOCK_CLOEXEC));
  if (!s) return util::Errorf("netlink socket: %s", util::Errno(errno));
  // MNL_SOCKET_AUTOPID lets the kernel choose the port ID; replies are later checked against it.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return util::Errorf("netlink bind: %s", util::Errno(errno));
  }
  // The kernel answers at once; the limit only guards against a reply that never comes.
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  // Errors with the offending request echoed back would not fit our receive buffer.
  setsockopt(mnl_socket_get_fd(s.get()), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return s;
}

// Retries when a signal interrupts the send; any other failure is returned.
util::Status Send(mnl_socket* s, const wgnl::Message& msg) {
  for (;;) {
    if (mnl_socket_sendto(s, msg.data(), msg.size()) >= 0) return {};
    if (errno != EINTR) return util::Errorf("netlink send: %s", util::Errno(errno));
  }
}

// The returned count is the datagram's length within buf; only EINTR is retried.
util::Result<std::size_t> Receive(mnl_socket* s, std::vector<std::uint8_t>& buf) {
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Errorf("netlink receive: %s", util::Errno(errno));
  }
}

// A dump the kernel marks as interrupted saw the table change under it; it is asked for again,
// a few times at most, since a table that never stops changing must not hold the caller.
constexpr int kDumpAttempts = 8;

// Wraps the caller's callback so cb may be null, as for set-device requests, whose replies are
// only acknowledgements.
struct TransactState {
  mnl_cb_t cb;
  void* data;
  bool interrupted = false;
};

int TransactDataCb(const nlmsghdr* nlh, void* p) {
  auto* state = static_cast<TransactState*>(p);
  return state->cb != nullptr ? state->cb(nlh, state->data) : MNL_CB_OK;
}

// Sends one request and runs its replies through `cb` until the ack or the end of a dump. The
// end of a dump is read for its error code too. `interrupted`, when given, learns whether the
// kernel marked the dump as interrupted.
util::Status Transact(mnl_socket* s, const wgnl::Message& msg, mnl_cb_t cb, void* data,
                      bool* interrupted = nullptr) {
  // Replies are matched against the sequence number and port ID of this request.
  if (auto ok = Send(s, msg); !ok) return ok;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(msg.data());
  const std::uint32_t seq = nlh->nlmsg_seq;
  const std::uint32_t portid = mnl_socket_get_portid(s);
  std::vector<std::uint8_t> buf(kReceiveSize);
  TransactState state{cb, data};
  mnl_cb_t ctl[NLMSG_MIN_TYPE] = {};
  ctl[NLMSG_NOOP] = wgnl::NoopCb;
  ctl[NLMSG_ERROR] = wgnl::ErrorCb;
  ctl[NLMSG_DONE] = wgnl::DoneCb;
  ctl[NLMSG_OVERRUN] = wgnl::OverrunCb;
  for (;;) {
    auto n = Receive(s, buf);
    if (!n) return util::Fail(n.error());
    // Trims to whole messages and clears the interrupted mark before libmnl runs, so libmnl reads
    // the dump to its end.
    const std::size_t whole = WholeMessages(buf.data(), *n);
    if (TakeDumpInterrupted(buf.data(), whole)) state.interrupted = true;
    errno = 0;
    const int rc = mnl_cb_run2(buf.data(), whole, seq, portid, TransactDataCb, &state, ctl,
                               NLMSG_MIN_TYPE);
    if (rc == MNL_CB_ERROR) return util::Fail(util::ErrnoError(errno != 0 ? errno : EPROTO));
    if (rc == MNL_CB_STOP) {
      // The mark is reported only on success; an error return leaves *interrupted unchanged.
      if (interrupted != nullptr) *interrupted = state.interrupted;
      return {};
    }
  }
}

// Adds the link's name only when its kind is WireGuard; a link without a name is skipped.
int LinkCb(const nlmsghdr* nlh, void* data) {
  auto* names = static_cast<std::vector<std::string>*>(data);
  std::string name;
  bool wireguard = false;
  for (const nlattr* attr : Attrs(nlh, sizeof(ifinfomsg))) {
    if (mnl_attr_get_type(attr) == IFLA_IFNAME &&
        mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
      name = mnl_attr_get_str(attr);
    } else if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
      for (const nlattr* info : Nested(attr)) {
        if (mnl_attr_get_type(info) == IFLA_INFO_KIND &&
            mnl_attr_validate(info, MNL_TYPE_STRING) >= 0) {
          const char* kind = static_cast<const char*>(mnl_attr_get_payload(info));
          // MNL_TYPE_STRING does not require a terminator, so the kind is measured within its
          // payload.
          const std::size_t len = strnlen(kind, mnl_attr_get_payload_len(info));
          wireguard = std::string_view(kind, len) == WG_GENL_NAME;
        }
      }
    }
  }
  if (wireguard && !name.empty()) names->push_back(std::move(name));
  return MNL_CB_OK;
}

}  // namespace

// A fresh socket, so sequence number 1 cannot meet earlier replies.
util::Result<std::uint16_t> ResolveFamily() {
  auto s = OpenSocket(NETLINK_GENERIC);
  if (!s) return util::Fail(s.error());
  std::uint16_t id = 0;
  auto ok = Transact(s->get(), wgnl::BuildGetFamilyRequest(1), wgnl::FamilyCb, &id);
  if (!ok) {
    if (ok.error().errno_value() == ENOENT) return 0;
    return util::Errorf("look up generic netlink family %q: %s", WG_GENL_NAME, ok.error());
  }
  return id;
}

// The request is built once; only its sequence number changes between attempts.
util::Result<std::vector<std::string>> WireguardLinks() {
  auto s = OpenSocket(NETLINK_ROUTE);
  if (!s) return util::Fail(s.error());
  std::vector<std::uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  // Shrinking never reallocates the vector, so nlh still points into buf for the sequence update
  // below.
  buf.resize(nlh->nlmsg_len);
  // Each attempt collects names anew, so a dump marked as interrupted leaves no partial list
  // behind.
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> names;
    bool interrupted = false;
    if (auto ok = Transact(s->get(), buf, LinkCb, &names, &interrupted); !ok) {
      return util::Errorf("list links: %s", ok.error());
    }
    if (!interrupted) return names;
    if (attempt == kDumpAttempts) return util::Fail("list links: dump interrupted too often");
    // Each attempt has its own sequence number, which mnl_cb_run2 checks the replies against.
    nlh->nlmsg_seq = static_cast<std::uint32_t>(attempt + 1);
  }
}

util::Result<tunnel::Device> GetDevice(std::uint16_t family, std::string_view name) {
  auto s = OpenSocket(NETLINK_GENERIC);
  if (!s) return util::Fail(s.error());
  const std::uint32_t portid = mnl_socket_get_portid(s->get());
  std::vector<std::uint8_t> buf(kReceiveSize);
  // seq doubles as the attempt count: attempt n uses sequence number n, and after kDumpAttempts
  // attempts the call fails.
  for (std::uint32_t seq = 1;; ++seq) {
    const wgnl::Message msg = wgnl::BuildGetDeviceRequest(family, seq, name);
    if (auto ok = Send(s->get(), msg); !ok) return util::Fail(ok.error());
    wgnl::DumpParser parser;
    // Datagrams are read until DoneCb stops the dump; a kernel error ends the call.
    while (!parser.done) {
      auto n = Receive(s->get(), buf);
      if (!n) return util::Fail(n.error());
      auto ok = parser.Feed(std::span<const std::uint8_t>(buf.data(), *n), seq, portid);
      if (!ok) return util::Fail(ok.error());
    }
    if (!parser.interrupted) return std::move(parser.device);
    if (seq == static_cast<std::uint32_t>(kDumpAttempts)) return util::Fail("dump interrupted too often");
  }
}

// All messages are built before the socket opens, so an invalid configuration fails without
// touching the device. Each message is acknowledged before the next is sent. A failure midway
// returns at once, after the earlier messages were applied.
util::Status SetDevice(std::uint16_t family, std::string_view name, const DeviceConfig& config) {
  auto msgs = wgnl::BuildSetDeviceRequests(family, 1, name, config);
  if (!msgs) return util::Fail(msgs.error());
  auto s = OpenSocket(NETLINK_GENERIC);
  if (!s) return util::Fail(s.error());
  for (const wgnl::Message& msg : *msgs) {
    if (auto ok = Transact(s->get(), msg, nullptr, nullptr); !ok) return ok;
  }
  return {};
}

}  // namespace wgnl_io
}  // namespace zorlin::tunnel
