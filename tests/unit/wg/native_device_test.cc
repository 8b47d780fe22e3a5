// The device put together, in a network namespace of the test's own: its UDP socket follows the
// interface's link state, a peer configured while the link is down is greeted when it comes up,
// a link-local peer is reached through its zone, padding stops at the interface's MTU, closing it
// frees its name at once, and a creation that fails part way says which part and leaves no
// control socket behind.

#include "wg/native_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "device_pair.h"
#include "netns.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "tunnel/wgctrl.h"
#include "util/proc.h"
#include "wg/crypto.h"
#include "wg/tun.h"

namespace zorlin::wg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zorlin::testing::Eventually;
// The daemon's control client configures the device, as it does in userspace mode.
using tunnel::DeviceConfig;
using tunnel::PeerConfig;

// Whether something in this namespace holds UDP `port` (the device's socket takes both
// families, so a dual-stack probe collides with it).
bool PortTaken(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

bool Link(const std::string& name, const char* state) {
  auto r = util::Run("ip", {"link", "set", name, state});
  EXPECT_TRUE(r.status) << r.output;
  return bool(r.status);
}

DeviceConfig ListenPort(std::uint16_t port) {
  DeviceConfig config;
  config.listen_port = port;
  return config;
}

NativeDeviceOptions Options(const fs::path& base) {
  NativeDeviceOptions options;
  options.socketDir = base / "run";
  options.logDir = base / "log";
  fs::create_directories(options.logDir);
  return options;
}

TEST(NativeDeviceLink, TheSocketIsOpenExactlyWhileTheLinkIsUp) {
  const std::string why = testing::InFreshNetns([] {
    zorlin::testing::TempDir dir;
    auto device = NativeDevice::Create("znd%d", Options(dir.path()));
    ASSERT_TRUE(device) << device.error().message();
    const std::string name = (*device)->Name();
    tunnel::Client client((dir.path() / "run").string());
    ASSERT_TRUE(client.Open());
    const std::uint16_t port = 47311;

    // Down at birth: the port is only remembered, and reported as asked for.
    ASSERT_TRUE(client.ConfigureDevice(name, ListenPort(port)));
    EXPECT_FALSE(PortTaken(port));
    auto shown = client.Device(name);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(shown->listen_port, port);

    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(Link(name, "up"));
      EXPECT_TRUE(Eventually([&] { return PortTaken(port); })) << "round " << round;
      ASSERT_TRUE(Link(name, "down"));
      EXPECT_TRUE(Eventually([&] { return !PortTaken(port); })) << "round " << round;
    }

    // A port chosen by the kernel stays the device's across a down and up.
    ASSERT_TRUE(client.ConfigureDevice(name, ListenPort(0)));
    ASSERT_TRUE(Link(name, "up"));
    std::uint16_t chosen = 0;
    EXPECT_TRUE(Eventually([&] {
      auto d = client.Device(name);
      chosen = d ? d->listen_port : 0;
      return chosen != 0 && PortTaken(chosen);
    }, 5s));
    ASSERT_TRUE(Link(name, "down"));
    ASSERT_TRUE(Eventually([&] { return !PortTaken(chosen); }));
    ASSERT_TRUE(Link(name, "up"));
    EXPECT_TRUE(Eventually([&] { return PortTaken(chosen); }));

    (*device)->Close();
    EXPECT_FALSE(PortTaken(chosen));
    EXPECT_FALSE(fs::exists(dir.path() / "run" / (name + ".sock")));
    // The interface went with it, so a device of the same name can be made while the closed one
    // still exists, as the daemon does when it rebuilds its device.
    auto again = NativeDevice::Create(name, Options(dir.path()));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->Name(), name);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(NativeDeviceLink, APeerConfiguredWhileDownIsGreetedWhenTheLinkComesUp) {
  const std::string why = testing::InFreshNetns([] {
    zorlin::testing::TempDir dir;
    NativeDeviceOptions options = Options(dir.path());
    // No retry within the test: only an initiation sent at the up can arrive.
    options.device.timing.rekey_timeout = std::chrono::hours(1);
    auto device = NativeDevice::Create("znd%d", options);
    ASSERT_TRUE(device) << device.error().message();
    const std::string name = (*device)->Name();

    // The peer: a plain UDP socket on loopback that sees what the device sends it.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &len), 0);

    Key own{}, peer_private{}, peer_public{};
    ASSERT_TRUE(GeneratePrivate(own) && GeneratePrivate(peer_private) &&
                PublicOf(peer_private, peer_public));
    DeviceConfig config;
    config.private_key = conf::Key(own);
    PeerConfig& p = config.peers.emplace_back();
    p.public_key = conf::Key(peer_public);
    p.endpoint = conf::Endpoint::V4(at.sin_addr, ntohs(at.sin_port));
    p.persistent_keepalive = 25s;
    tunnel::Client client((dir.path() / "run").string());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.ConfigureDevice(name, config));

    ASSERT_TRUE(Link(name, "up"));
    std::uint8_t got[256];
    ssize_t n = -1;
    EXPECT_TRUE(Eventually([&] {
      n = ::recv(peer, got, sizeof got, MSG_DONTWAIT);
      return n >= 0;
    }, 10s));
    // A handshake initiation: type 1, 148 bytes.
    EXPECT_EQ(n, 148);
    EXPECT_EQ(got[0], 1);
    ::close(peer);
    Wipe(own);
    Wipe(peer_private);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// A link-local peer is reachable only through its zone: the device must send out of the
// interface the endpoint names, not the first one with a link-local route (its own comes first),
// and report the endpoint with its zone.
TEST(NativeDeviceLink, ALinkLocalPeerIsReachedThroughItsZone) {
  const std::string why = testing::InFreshNetns([] {
    zorlin::testing::TempDir dir;
    auto device = NativeDevice::Create("znd%d", Options(dir.path()));
    ASSERT_TRUE(device) << device.error().message();
    const std::string name = (*device)->Name();
    ASSERT_TRUE(Link(name, "up"));
    // The zone: an interface of the test's own, whose every outgoing packet the test reads.
    auto zone = Tun::Create("zll%d", 1380, TunOptions{.offloads = false});
    ASSERT_TRUE(zone) << zone.error().message();
    const std::string zone_name = (*zone)->Name();
    ASSERT_TRUE(Link(zone_name, "up"));
    auto added = util::Run("ip", {"address", "add", "fe80::2/64", "dev", zone_name, "nodad"});
    ASSERT_TRUE(added.status) << added.output;

    Key own{}, peer_private{}, peer_public{};
    ASSERT_TRUE(GeneratePrivate(own) && GeneratePrivate(peer_private) &&
                PublicOf(peer_private, peer_public));
    DeviceConfig config;
    config.private_key = conf::Key(own);
    PeerConfig& p = config.peers.emplace_back();
    p.public_key = conf::Key(peer_public);
    auto endpoint = conf::ParseEndpoint("[fe80::99%" + zone_name + "]:51820");
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    p.endpoint = *endpoint;
    // Turning it on sends a keepalive, which starts a handshake: the initiation is what leaves.
    p.persistent_keepalive = 25s;
    tunnel::Client client((dir.path() / "run").string());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.ConfigureDevice(name, config));

    auto shown = client.Device(name);
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->peers.size(), 1u);
    EXPECT_EQ(conf::EndpointText(shown->peers[0].endpoint), "[fe80::99%" + zone_name + "]:51820");

    // An IPv6 packet to fe80::99, UDP to port 51820, carrying a 148-byte initiation.
    std::uint8_t got[2048];
    EXPECT_TRUE(Eventually([&] {
      const ssize_t n = ::read((*zone)->Fd(), got, sizeof got);
      if (n < 40 + 8 + 148 || (got[0] >> 4) != 6 || got[6] != IPPROTO_UDP) return false;
      const std::uint8_t to[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
      return std::memcmp(got + 24, to, 16) == 0 && got[42] == 51820 >> 8 &&
             got[43] == (51820 & 0xff) && n == 40 + 8 + 148 && got[48] == 1;
    }, 10s)) << "no initiation left through " << zone_name;
    Wipe(own);
    Wipe(peer_private);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// Padding rounds a packet up to a multiple of 16 but never past the MTU the interface has: the
// one it was made with, and the one it is given later. The peer is a state machine of the test's
// own behind a UDP socket on loopback, which answers the handshake and measures what arrives.
TEST(NativeDeviceLink, PaddingStopsAtTheInterfacesMtu) {
  const std::string why = testing::InFreshNetns([] {
    zorlin::testing::TempDir dir;
    NativeDeviceOptions options = Options(dir.path());
    options.mtu = 1300;  // below what the state machine assumes unless told
    auto device = NativeDevice::Create("znd%d", options);
    ASSERT_TRUE(device) << device.error().message();
    const std::string name = (*device)->Name();

    const int wire = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(wire, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(wire, reinterpret_cast<sockaddr*>(&at), &len), 0);

    Device peer;
    Key own{}, peer_private{};
    ASSERT_TRUE(GeneratePrivate(own) && GeneratePrivate(peer_private));
    ASSERT_TRUE(peer.SetPrivateKey(peer_private));
    Key own_public{};
    ASSERT_TRUE(PublicOf(own, own_public));
    peer.AddPeer(own_public);

    DeviceConfig config;
    config.private_key = conf::Key(own);
    PeerConfig& p = config.peers.emplace_back();
    p.public_key = conf::Key(peer.public_key());
    p.endpoint = conf::Endpoint::V4(at.sin_addr, ntohs(at.sin_port));
    p.allowed_ips.push_back(*conf::ParseAllowedIP("10.9.0.2/32"));
    tunnel::Client client((dir.path() / "run").string());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.ConfigureDevice(name, config));
    auto added = util::Run("ip", {"address", "add", "10.9.0.1/24", "dev", name});
    ASSERT_TRUE(added.status) << added.output;
    ASSERT_TRUE(Link(name, "up"));

    const int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in inner{};
    inner.sin_family = AF_INET;
    inner.sin_port = htons(9);
    inet_pton(AF_INET, "10.9.0.2", &inner.sin_addr);
    std::deque<testing::Datagram> answers;
    testing::Recorder answer(Endpoint{}, answers);
    // Sends one IP packet of `ip_size` bytes into the tunnel and answers handshakes until a
    // transport datagram carrying data arrives; returns its size.
    const auto sealed_size = [&](std::size_t ip_size) {
      std::vector<std::uint8_t> payload(ip_size - 28, 0x5a);
      (void)::sendto(app, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&inner),
                     sizeof inner);
      std::size_t size = 0;
      std::uint8_t got[2048];
      const bool arrived = Eventually([&] {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(wire, got, sizeof got, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) return false;
        if (got[0] == 4 && n > 32) {
          size = static_cast<std::size_t>(n);
          return true;
        }
        auto source = conf::Endpoint::FromSockaddr(&from, from_len);
        Endpoint e;
        e.family = AF_INET;
        std::memcpy(e.address.data(), &from.sin_addr, 4);
        e.port = ntohs(from.sin_port);
        peer.HandleInbound(e, std::span(got, static_cast<std::size_t>(n)), answer);
        for (; !answers.empty(); answers.pop_front()) {
          (void)::sendto(wire, answers.front().bytes.data(), answers.front().bytes.size(), 0,
                         &source->addr, source->size());
        }
        return false;
      }, 10s);
      EXPECT_TRUE(arrived) << "no data from a packet of " << ip_size << " bytes";
      return size;
    };
    // Header and tag around the padded packet.
    EXPECT_EQ(sealed_size(1300), 16u + 1300 + 16);
    ASSERT_TRUE(util::Run("ip", {"link", "set", name, "mtu", "1283"}).status);
    // Until the device has heard of the change, a packet of the new size pads to 1296.
    EXPECT_TRUE(Eventually([&] { return sealed_size(1283) == 16 + 1283 + 16; }, 10s));
    ::close(app);
    ::close(wire);
    Wipe(own);
    Wipe(peer_private);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(NativeDeviceCreate, EachFailingStepIsNamedAndLeavesNoSocket) {
  struct Case {
    const char* what;
    void (*spoil)(NativeDeviceOptions&);
    NativeDevice::Step step;
  };
  const Case cases[] = {
      {"socket directory is a file",
       [](NativeDeviceOptions& o) {
         fs::create_directories(o.socketDir.parent_path());
         (void)util::Run("touch", {o.socketDir.string()});
       },
       NativeDevice::Step::kControlSocket},
      {"log directory missing", [](NativeDeviceOptions& o) { fs::remove_all(o.logDir); },
       NativeDevice::Step::kLogFile},
  };
  const std::string why = testing::InFreshNetns([&] {
    for (const Case& c : cases) {
      zorlin::testing::TempDir dir;
      NativeDeviceOptions options = Options(dir.path());
      c.spoil(options);
      auto tun = Tun::Create("znd%d", options.mtu);
      ASSERT_TRUE(tun) << tun.error().message();
      const std::string name = (*tun)->Name();
      NativeDevice::Step failed{};
      auto device = NativeDevice::Create(std::move(*tun), options, &failed);
      ASSERT_FALSE(device) << c.what;
      EXPECT_EQ(failed, c.step) << c.what;
      std::error_code ec;
      EXPECT_FALSE(fs::exists(options.socketDir / (name + ".sock"), ec)) << c.what;
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace zorlin::wg
