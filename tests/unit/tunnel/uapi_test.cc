// The userspace backend against a scripted control-socket peer: it expects one exact request
// and answers as told (whole, byte by byte, cut short, or not at all).

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel/wgctrl.h"
#include "tunnel/wgctrl_internal.h"

namespace zorlin::tunnel {
namespace {

using namespace std::chrono_literals;

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/zorlin-wgctrl-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl, so path_ copies the finished name. An empty path marks
    // failure, which SetUp asserts against.
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// How ScriptedPeer answers a matched request: kWhole in one write; kByteByByte one byte per write;
// kCloseEarly with half the reply, then a close; kSilent with nothing until the client closes;
// kLate after a 600 ms pause.
enum class Reply { kWhole, kByteByByte, kCloseEarly, kSilent, kLate };

class ScriptedPeer {
public:
  // Binds and listens before the serving thread starts, so a client dialling right after
  // construction finds the socket ready. bind fails if the path already exists, so tests reusing a
  // name remove the file first.
  ScriptedPeer(const std::string& path, std::string expect, std::string reply, Reply mode)
      : expect_(std::move(expect)), reply_(std::move(reply)), mode_(mode) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ before join makes any WaitReadable loop in Serve end within one 20 ms poll,
  // instead of waiting out its ten seconds.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  std::string failure() const { return failure_; }

private:
  // Waits for `fd` to be readable, giving up when the test ends or after ten seconds.
  bool WaitReadable(int fd) {
    // Polls in 20 ms slices so a stop_ set by the destructor is noticed quickly.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves a single connection: accepts it, collects the request, compares it with expect_,
  // answers as mode_ says and closes.
  void Serve() {
    if (!WaitReadable(listen_fd_)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string got;
    char buf[512];
    // Reading stops at the expected length, at the client's close or at the first differing
    // prefix. The prefix check ends a wrong request early instead of waiting for bytes that never
    // come.
    while (got.size() < expect_.size() && WaitReadable(fd)) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (expect_.compare(0, std::min(got.size(), expect_.size()), got, 0,
                          std::min(got.size(), expect_.size())) != 0) {
        break;
      }
    }
    // A short, long or different request is recorded, and the connection closes without a reply.
    if (got != expect_) {
      failure_ = "unexpected request: " + got;
      close(fd);
      return;
    }
    switch (mode_) {
      case Reply::kWhole:
        (void)!write(fd, reply_.data(), reply_.size());
        break;
      case Reply::kByteByByte:
        for (char c : reply_) {
          (void)!write(fd, &c, 1);
          std::this_thread::sleep_for(100us);  // lets each byte arrive as a read of its own
        }
        break;
      case Reply::kCloseEarly:
        (void)!write(fd, reply_.data(), reply_.size() / 2);
        break;
      case Reply::kSilent:
        // Returns once the client's close makes the socket readable (end of file), or when stop_
        // is set.
        WaitReadable(fd);  // until the client gives up and closes, or the test ends
        break;
      case Reply::kLate:
        // Past the client's base limit: only a limit that grew with the request waits for it.
        std::this_thread::sleep_for(600ms);
        (void)!write(fd, reply_.data(), reply_.size());
        break;
    }
    close(fd);
  }

  int listen_fd_ = -1;
  std::string expect_, reply_;
  Reply mode_;
  // Atomic because the destructor sets it on the test thread while Serve reads it on the serving
  // thread.
  std::atomic<bool> stop_{false};
  // Written by the serving thread. The tests read it after the client call that thread answered
  // has returned.
  std::string failure_;
  std::thread thread_;
};

// Fixed 32-byte values in hex, used only as data to send and compare.
constexpr char kPrivHex[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char kPeerHex[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr char kPskHex[] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";

// A get reply with two peers. The first sets every field, with tx_bytes before rx_bytes so key
// order is not assumed. The second, keyed by 64 '1' digits, has zero counters and a zero
// handshake. It ends with errno=0 and the blank line that closes a reply.
std::string GetReply() {
  return std::string("private_key=") + kPrivHex +
         "\nlisten_port=51820\nfwmark=3\npublic_key=" + kPeerHex + "\npreshared_key=" + kPskHex +
         "\nprotocol_version=1\nendpoint=[fe80::1%lo]:51821\nlast_handshake_time_sec=1700000000"
         "\nlast_handshake_time_nsec=120000000\ntx_bytes=200\nrx_bytes=100"
         "\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\nallowed_ip=192.168.0.0/16"
         "\npublic_key=" + std::string(64, '1') +
         "\nendpoint=198.51.100.3:4500\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0"
         "\nrx_bytes=0\ntx_bytes=0\npersistent_keepalive_interval=0\nprotocol_version=1"
         "\nerrno=0\n\n";
}

// Shared by tests that fetch wg1 through different reply modes and listings, so each path must
// yield the same Device.
void CheckGetDevice(const Device& d) {
  EXPECT_EQ(d.name, "wg1");
  EXPECT_EQ(KeyHex(d.private_key), kPrivHex);
  // Derived from the private key: the socket does not tell it.
  EXPECT_EQ(KeyHex(d.public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(d.listen_port, 51820);
  EXPECT_EQ(d.fwmark, 3u);
  ASSERT_EQ(d.peers.size(), 2u);
  const Peer& a = d.peers[0];
  EXPECT_EQ(KeyHex(a.public_key), kPeerHex);
  EXPECT_EQ(KeyHex(a.preshared_key), kPskHex);
  EXPECT_EQ(EndpointText(a.endpoint), "[fe80::1%lo]:51821");
  // The zone name lo in the reply becomes the interface's index as the scope id.
  EXPECT_EQ(a.endpoint->in6.sin6_scope_id, if_nametoindex("lo"));
  ASSERT_TRUE(a.last_handshake.has_value());
  EXPECT_EQ(a.last_handshake->tv_sec, 1700000000);
  EXPECT_EQ(a.last_handshake->tv_nsec, 120000000);
  EXPECT_EQ(a.rx_bytes, 100);
  EXPECT_EQ(a.tx_bytes, 200);
  EXPECT_EQ(a.persistent_keepalive, 25s);
  EXPECT_EQ(a.protocol_version, 1);
  EXPECT_EQ(AllowedIPsText(a.allowed_ips), "10.0.0.0/8,192.168.0.0/16");
  const Peer& b = d.peers[1];
  EXPECT_EQ(EndpointText(b.endpoint), "198.51.100.3:4500");
  // A handshake of 0 s and 0 ns is read as no handshake, which prints as the zero time.
  EXPECT_FALSE(b.last_handshake.has_value());
  EXPECT_EQ(HandshakeText(b.last_handshake), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(b.allowed_ips.empty());
  EXPECT_EQ(b.persistent_keepalive, 0s);
}

// Each test gets its own socket directory and a client opened on it with a 2 s limit.
class UapiClient : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(client_.Open().has_value());
  }
  // The socket path for a device name: <dir>/<name>.sock.
  std::string Sock(const char* name = "wg1") const { return dir_.path() + "/" + name + ".sock"; }

  TempDir dir_;
  // Declared after dir_, so dir_ is already built when its path is passed here; members initialise
  // in declaration order.
  Client client_{dir_.path(), 2s};
};

TEST_F(UapiClient, GetParsesEveryField) {
  ScriptedPeer peer(Sock(), "get=1\n\n", GetReply(), Reply::kWhole);
  auto d = client_.Device("wg1");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  CheckGetDevice(*d);
  EXPECT_EQ(peer.failure(), "");
}

TEST_F(UapiClient, GetReadsAReplyThatComesByteByByte) {
  ScriptedPeer peer(Sock(), "get=1\n\n", GetReply(), Reply::kByteByByte);
  auto d = client_.Device("wg1");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  CheckGetDevice(*d);
}

TEST_F(UapiClient, DevicesListsOneDevicePerSocket) {
  ScriptedPeer peer(Sock(), "get=1\n\n", GetReply(), Reply::kWhole);
  // Neither a plain file named like a socket nor another file is a device.
  std::FILE* f = std::fopen(Sock("notasocket").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  f = std::fopen((dir_.path() + "/readme.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto devices = client_.Devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  // Only the last entry is checked in full. The loop below checks that the plain file did not
  // become a device.
  ASSERT_FALSE(devices->empty());
  CheckGetDevice(devices->back());
  for (const Device& d : *devices) EXPECT_NE(d.name, "notasocket");
}

TEST_F(UapiClient, SetSendsTheConfigurationAsLines) {
  DeviceConfig c;
  c.private_key = ParseHexKey(kPrivHex).value();
  c.replace_peers = true;
  PeerConfig p;
  p.public_key = ParseHexKey(kPeerHex).value();
  p.endpoint = ParseEndpoint("[2001:db8::1]:51820").value();
  p.persistent_keepalive = 25s;
  p.replace_allowed_ips = true;
  p.allowed_ips = {ParseAllowedIP("10.1.2.0/24").value(), ParseAllowedIP("fd00::/64").value()};
  c.peers.push_back(p);
  PeerConfig gone;
  gone.public_key = ParseHexKey(kPskHex).value();
  gone.remove = true;
  c.peers.push_back(gone);
  // Device fields come first, then each peer's public_key followed by its settings, with
  // remove=true for a peer to drop, and the blank line last. Fields left unset in the config do
  // not appear.
  const std::string want = std::string("set=1\nprivate_key=") + kPrivHex +
                           "\nreplace_peers=true\npublic_key=" + kPeerHex +
                           "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25"
                           "\nreplace_allowed_ips=true\nallowed_ip=10.1.2.0/24"
                           "\nallowed_ip=fd00::/64\npublic_key=" + kPskHex + "\nremove=true\n\n";
  {
    ScriptedPeer peer(Sock(), want, "errno=0\n\n", Reply::kWhole);
    auto ok = client_.ConfigureDevice("wg1", c);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(peer.failure(), "");
  }
  // The first peer's socket file outlives it, and a second bind on the same path would fail.
  std::filesystem::remove(Sock());
  {
    // The error reply is read whole even byte by byte, and the number is shown with its lower-case
    // strerror text.
    ScriptedPeer peer(Sock(), want, "errno=5\n\n", Reply::kByteByByte);
    auto ok = client_.ConfigureDevice("wg1", c);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(),
              "configure wireguard device wg1: errno=5 (input/output error)");
  }
}

TEST_F(UapiClient, GetWithErrnoFails) {
  ScriptedPeer peer(Sock(), "get=1\n\n", "errno=22\n\n", Reply::kWhole);
  auto d = client_.Device("wg1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "get wireguard device wg1: errno=22 (invalid argument)");
}

// A live device that answers with the errno of a dead socket still failed: its listing must not
// drop it as a socket file left behind.
TEST_F(UapiClient, AnsweredErrnoIsNoDeadSocket) {
  const struct {
    const char* reply;
    const char* want;
  } cases[] = {
      {"errno=2\n\n", "get wireguard device wg1: errno=2 (no such file or directory)"},
      {"errno=111\n\n", "get wireguard device wg1: errno=111 (connection refused)"},
  };
  for (const auto& c : cases) {
    // Removed each round because the previous ScriptedPeer's file stays after it closes.
    std::filesystem::remove(Sock());
    ScriptedPeer peer(Sock(), "get=1\n\n", c.reply, Reply::kWhole);
    auto all = client_.Devices();
    // The listing as a whole fails on a device's error reply, even when the number matches a dead
    // socket's errno.
    ASSERT_FALSE(all.has_value()) << c.reply;
    EXPECT_EQ(all.error().message(), c.want);
  }
}

TEST_F(UapiClient, PeerClosesEarly) {
  ScriptedPeer peer(Sock(), "get=1\n\n", GetReply(), Reply::kCloseEarly);
  auto d = client_.Device("wg1");
  ASSERT_FALSE(d.has_value());
  // A reply missing its ending blank line reports the socket path with the read that failed.
  EXPECT_EQ(d.error().message(), "get wireguard device wg1: read unix " + Sock() +
                                     ": connection closed before the end of the reply");
}

TEST_F(UapiClient, SilentPeerTimesOut) {
  // A client of its own with a 200 ms limit. The 5 s bound shows the limit, not the peer's
  // ten-second wait, ended the call.
  Client quick(dir_.path(), 200ms);
  ASSERT_TRUE(quick.Open().has_value());
  ScriptedPeer peer(Sock(), "get=1\n\n", "", Reply::kSilent);
  const auto start = std::chrono::steady_clock::now();
  auto d = quick.Device("wg1");
  ASSERT_FALSE(d.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(d.error().message(),
            "get wireguard device wg1: read unix " + Sock() + ": no reply within 200ms");
}

// Ten thousand peers keep a device busy well past a limit that suits a get; the limit of a set
// grows with its size.
TEST_F(UapiClient, LargeSetWaitsLongerThanTheBaseLimit) {
  // The request exceeds 1 MiB, and the kLate peer answers after 600 ms, three times the base
  // limit. Success shows the limit grew with the request.
  Client quick(dir_.path(), 200ms);
  ASSERT_TRUE(quick.Open().has_value());
  DeviceConfig config;
  config.replace_peers = true;
  for (int i = 0; i < 10000; ++i) {
    PeerConfig peer;
    Key::Bytes bytes;
    bytes.fill(1);
    // The key's first two bytes carry i, so all 10000 keys differ, since i stays below 65536.
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    peer.public_key = Key(bytes);
    peer.replace_allowed_ips = true;
    peer.allowed_ips = {*ParseAllowedIP("10." + std::to_string(i / 256) + "." +
                                        std::to_string(i % 256) + ".0/24")};
    config.peers.push_back(peer);
  }
  auto request = uapi::FormatSetRequest(config);
  ASSERT_TRUE(request.has_value());
  // Keeps the request large enough that a fixed 200 ms limit would not cover the late reply.
  ASSERT_GT(request->size(), 1u << 20);
  ScriptedPeer peer(Sock(), *request, "errno=0\n\n", Reply::kLate);
  auto s = quick.ConfigureDevice("wg1", config);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(peer.failure(), "");
}

TEST_F(UapiClient, SocketNobodyServes) {
  {
    // Bound and closed without listening: the file stays, nobody answers.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Sock().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // A socket bound and closed without listen keeps its file, and connecting to it is refused, for
  // both get and set.
  auto d = client_.Device("wg1");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(),
            "get wireguard device wg1: dial unix " + Sock() + ": connect: connection refused");
  auto ok = client_.ConfigureDevice("wg1", DeviceConfig{});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "configure wireguard device wg1: dial unix " + Sock() +
                                      ": connect: connection refused");
  // Left behind by a killed userspace device: no device, and no reason to fail the listing.
  ScriptedPeer live(Sock("wg2"), "get=1\n\n", GetReply(), Reply::kWhole);
  auto all = client_.Devices();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().name, "wg2");
}

TEST_F(UapiClient, NoSuchDeviceAndBadNames) {
  // With no socket file at all, the error is "no such device" rather than a dial error.
  auto d = client_.Device("zorlinwg9");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "get wireguard device zorlinwg9: no such device");
  auto ok = client_.ConfigureDevice("zorlinwg9", DeviceConfig{});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message(), "configure wireguard device zorlinwg9: no such device");
  // A name with a path separator, or an empty name, is refused.
  EXPECT_FALSE(client_.Device("../etc").has_value());
  EXPECT_FALSE(client_.Device("").has_value());
}

TEST(UapiClientLifecycle, ClosedClientRefuses) {
  TempDir dir;
  Client c(dir.path());
  // Devices fails before Open. Between Open and Close an empty directory lists fine, and after
  // Close, Device fails again.
  auto before = c.Devices();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "wireguard client is not open");
  ASSERT_TRUE(c.Open().has_value());
  EXPECT_TRUE(c.Devices().has_value());
  EXPECT_TRUE(c.Close().has_value());
  EXPECT_FALSE(c.Device("wg1").has_value());
}

TEST(UapiParse, RejectsMalformedReplies) {
  // A reply is refused if it lacks errno, or has a line without '=', a port past 65535, a short
  // key or an endpoint that does not parse.
  EXPECT_FALSE(uapi::ParseGetReply("listen_port=1\n\n", "wg1").has_value());  // no errno
  EXPECT_FALSE(uapi::ParseGetReply("bogus\nerrno=0\n\n", "wg1").has_value());
  EXPECT_FALSE(uapi::ParseGetReply("listen_port=70000\nerrno=0\n\n", "wg1").has_value());
  EXPECT_FALSE(uapi::ParseGetReply("public_key=12\nerrno=0\n\n", "wg1").has_value());
  EXPECT_FALSE(
      uapi::ParseGetReply("public_key=" + std::string(64, 'a') + "\nendpoint=x\nerrno=0\n\n", "w")
          .has_value());
  // Keys it does not know are left alone.
  EXPECT_TRUE(uapi::ParseGetReply("future_thing=1\nerrno=0\n\n", "wg1").has_value());
}

}  // namespace
}  // namespace zorlin::tunnel
