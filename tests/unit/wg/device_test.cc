#include "wg/device.h"

#include <gtest/gtest.h>

#include "wg/device_pair.h"

namespace zorlin::wg {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using testing::DevicePair;
using testing::Ip4;
using testing::Ip6;
using testing::V4;

std::size_t CountType(const std::deque<testing::Datagram>& wire, MessageType type) {
  std::size_t n = 0;
  for (const auto& d : wire) n += !d.bytes.empty() && d.bytes[0] == static_cast<std::uint8_t>(type);
  return n;
}

// A packet from A reaches B and one from B reaches A.
void ExpectTrafficBothWays(DevicePair& p) {
  const auto ab = Ip4("10.0.0.1", "10.0.0.2", 100);
  const auto ba = Ip4("10.0.0.2", "10.0.0.1", 1300);
  const auto before_a = p.sink_a.delivered.size(), before_b = p.sink_b.delivered.size();
  p.Send(p.a, ab);
  p.Pump();
  p.Send(p.b, ba);
  p.Pump();
  ASSERT_EQ(p.sink_b.delivered.size(), before_b + 1);
  EXPECT_EQ(p.sink_b.delivered.back(), ab);
  ASSERT_EQ(p.sink_a.delivered.size(), before_a + 1);
  EXPECT_EQ(p.sink_a.delivered.back(), ba);
}

TEST(Device, HandshakeAndTrafficFromEitherSideWithAndWithoutPresharedKey) {
  struct Case {
    bool b_starts;
    bool psk;
    bool ipv6;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                       Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "b_starts " << c.b_starts << " psk " << c.psk);
    DevicePair p({}, c.psk);
    Device& first = c.b_starts ? p.b : p.a;
    auto& first_sink = c.b_starts ? p.sink_b : p.sink_a;
    auto& other_sink = c.b_starts ? p.sink_a : p.sink_b;
    const auto packet = c.ipv6 ? (c.b_starts ? Ip6("fd00::2", "fd00::1", 60)
                                             : Ip6("fd00::1", "fd00::2", 60))
                               : (c.b_starts ? Ip4("10.0.0.2", "10.0.0.1", 60)
                                             : Ip4("10.0.0.1", "10.0.0.2", 60));
    p.Send(first, packet);
    // No session yet: the packet waits and an initiation goes out.
    ASSERT_EQ(p.wire.size(), 1u);
    EXPECT_EQ(p.wire.front().bytes.size(), kInitiationSize);
    p.Pump();
    ASSERT_EQ(other_sink.delivered.size(), 1u);
    EXPECT_EQ(other_sink.delivered[0], packet);
    EXPECT_TRUE(first_sink.delivered.empty());
    EXPECT_NE(p.PeerOfA().last_handshake_unix_nanos(), 0);
    EXPECT_NE(p.PeerOfB().last_handshake_unix_nanos(), 0);
    ExpectTrafficBothWays(p);
    EXPECT_GT(p.PeerOfA().tx_bytes(), 0u);
    EXPECT_GT(p.PeerOfA().rx_bytes(), 0u);
  }
}

TEST(Device, MismatchedPresharedKeysNeverHandshake) {
  DevicePair p;
  Key k;
  RandomBytes(k);
  p.a.SetPresharedKey(p.PeerOfA(), k);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 10));
  p.Pump();
  EXPECT_TRUE(p.sink_b.delivered.empty());
  EXPECT_FALSE(p.PeerOfA().has_session());
  EXPECT_EQ(p.a.drops(Drop::kBadHandshake), 1u);
}

// When the hash fails, no handshake message leaves half made: the initiator sends nothing, the
// responder drops what it cannot check, both count it, and both recover once the hash works.
TEST(Device, AHandshakeThatCannotBeHashedIsNeitherSentNorAnswered) {
  DevicePair p;
  const auto packet = Ip4("10.0.0.1", "10.0.0.2", 60);
  FailHashesForTesting(true);
  p.Send(p.a, packet);
  FailHashesForTesting(false);
  EXPECT_TRUE(p.wire.empty());
  EXPECT_EQ(p.a.drops(Drop::kCryptoFailed), 1u);

  // One initiation per rekey timeout: the next attempt comes after it.
  p.clock.Advance(6s);
  p.Send(p.a, packet);
  ASSERT_EQ(CountType(p.wire, MessageType::kInitiation), 1u);
  FailHashesForTesting(true);
  p.DeliverOne();
  FailHashesForTesting(false);
  EXPECT_TRUE(p.wire.empty());
  EXPECT_EQ(p.b.drops(Drop::kBadMac), 1u);
  EXPECT_FALSE(p.PeerOfB().has_session());

  p.clock.Advance(6s);
  p.Send(p.a, packet);
  p.Pump();
  ASSERT_FALSE(p.sink_b.delivered.empty());
  EXPECT_EQ(p.sink_b.delivered.back(), packet);
}

TEST(Device, PaddingIsStrippedAndTheInnerLengthWins) {
  DevicePair p;
  for (std::size_t payload : {0, 1, 15, 16, 17, 1360, 1400}) {
    const auto packet = Ip4("10.0.0.1", "10.0.0.2", payload);
    p.Send(p.a, packet);
    p.Pump();
    ASSERT_FALSE(p.sink_b.delivered.empty());
    EXPECT_EQ(p.sink_b.delivered.back(), packet) << payload;
  }
}

// Every kind of bad datagram is dropped and counted, and the session carries on.
TEST(Device, BadDatagramsAreDroppedAndTheSessionSurvives) {
  DevicePair p;
  ExpectTrafficBothWays(p);

  // Capture one real message of each kind from A to B.
  std::vector<std::uint8_t> data, initiation;
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  data = p.wire.back().bytes;
  p.Pump();
  p.clock.Advance(6s);
  p.a.RemovePeer(p.b.public_key());
  {
    Peer& pb = p.a.AddPeer(p.b.public_key());
    p.a.SetEndpoint(pb, p.eb);
    p.a.allowed_ips().Insert(Addr(AF_INET, "10.0.0.2"), 32, &pb);
  }
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  initiation = p.wire.back().bytes;
  p.wire.clear();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Drop expected;
  };
  auto flip = [](std::vector<std::uint8_t> v, std::size_t i) {
    v[i] ^= 1;
    return v;
  };
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  auto grow = [](std::vector<std::uint8_t> v) {
    v.push_back(0);
    return v;
  };
  std::vector<std::uint8_t> response(kResponseSize, 0);
  response[0] = 2;
  std::vector<std::uint8_t> cookie(kCookieReplySize, 0);
  cookie[0] = 3;
  const std::vector<Case> cases = {
      {"empty", {}, Drop::kMalformed},
      {"unknown type", {9, 0, 0, 0, 1, 2, 3, 4}, Drop::kMalformed},
      {"reserved bytes set", flip(data, 1), Drop::kMalformed},
      {"data truncated below a tag", cut(data, kDataMinSize - 1), Drop::kMalformed},
      {"data truncated", cut(data, data.size() - 1), Drop::kBadTag},
      {"data grown", grow(data), Drop::kBadTag},
      {"data tampered", flip(data, 40), Drop::kBadTag},
      {"data replayed", data, Drop::kReplayed},
      {"data for an unknown index", flip(data, 4), Drop::kUnknownPeer},
      {"initiation truncated", cut(initiation, kInitiationSize - 1), Drop::kMalformed},
      {"initiation grown", grow(initiation), Drop::kMalformed},
      {"initiation with a bad mac1", flip(initiation, kInitiationMac1Offset), Drop::kBadMac},
      {"initiation with a bad static", flip(initiation, 50), Drop::kBadMac},
      {"response to nothing", response, Drop::kBadMac},
      {"response truncated", cut(response, 50), Drop::kMalformed},
      {"cookie for an unknown index", cookie, Drop::kUnknownPeer},
      {"cookie truncated", cut(cookie, 63), Drop::kMalformed},
  };
  for (const auto& c : cases) {
    const auto before = p.b.drops(c.expected);
    auto bytes = c.bytes;
    p.b.HandleInbound(p.ea, bytes, p.sink_b);
    EXPECT_EQ(p.b.drops(c.expected), before + 1) << c.name;
    EXPECT_TRUE(p.wire.empty()) << c.name;
  }
  EXPECT_EQ(p.sink_b.delivered.size(), 2u);

  // The real initiation still works, once; its replay is refused.
  auto replay = initiation;
  p.b.HandleInbound(p.ea, initiation, p.sink_b);
  p.Pump();
  const auto before = p.b.drops(Drop::kReplayedHandshake);
  p.clock.Advance(1s);
  p.b.HandleInbound(p.ea, replay, p.sink_b);
  EXPECT_EQ(p.b.drops(Drop::kReplayedHandshake), before + 1);
  p.wire.clear();
  ExpectTrafficBothWays(p);
}

TEST(Device, PacketsFromAddressesThePeerDoesNotOwnAreDropped) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  p.b.allowed_ips().Insert(Addr(AF_INET, "10.9.0.0"), 16, &p.PeerOfB());
  p.Send(p.b, Ip4("10.0.0.66", "10.0.0.1", 20));  // a source A does not give B
  p.Pump();
  EXPECT_EQ(p.a.drops(Drop::kNotAllowedSource), 1u);
  p.Send(p.a, Ip4("10.0.0.1", "10.8.0.1", 20));  // a destination with no peer
  EXPECT_EQ(p.a.drops(Drop::kNoRoute), 1u);
  EXPECT_TRUE(p.wire.empty());
}

TEST(Device, UnknownPeersGetNoAnswer) {
  DevicePair p;
  Device stranger(p.clock.ForDevice());
  Key k;
  GeneratePrivate(k);
  stranger.SetPrivateKey(k);
  Peer& pb = stranger.AddPeer(p.b.public_key());
  stranger.SetEndpoint(pb, p.eb);
  stranger.allowed_ips().Insert(Addr(AF_INET, "10.0.0.2"), 32, &pb);
  testing::Recorder sink(V4("192.0.2.7", 1000), p.wire);
  std::vector<std::uint8_t> storage(Device::kHeadroom + 40 + Device::kTailroom);
  const auto packet = Ip4("10.0.0.7", "10.0.0.2", 20);
  std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
  stranger.HandleOutbound(storage, packet.size(), sink);
  ASSERT_EQ(p.wire.size(), 1u);
  p.Pump();
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), 1u);
  EXPECT_TRUE(p.wire.empty());
}

TEST(Device, UnderLoadCookiesEngageAndTheRealPeerStillConnects) {
  DeviceOptions options;
  options.under_load_handshakes = 0;  // every handshake counts as load
  DevicePair p({}, false, options);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.Pump();
  // B answered with a cookie, not a response.
  EXPECT_EQ(p.b.drops(Drop::kRateLimited), 1u);
  EXPECT_FALSE(p.PeerOfA().has_session());
  // A's retransmission carries mac2 and is let through.
  p.Run(6s, 500ms);
  EXPECT_TRUE(p.PeerOfA().has_session());
  ASSERT_EQ(p.sink_b.delivered.size(), 1u);

  // A flood from an address B does not know: its copies of one initiation with a valid mac1
  // but no cookie get cookies, and none reaches Diffie-Hellman.
  Device flooder(p.clock.ForDevice());
  Key k;
  GeneratePrivate(k);
  flooder.SetPrivateKey(k);
  Peer& target = flooder.AddPeer(p.b.public_key());
  const auto from = V4("192.0.2.66", 666);
  flooder.SetEndpoint(target, p.eb);
  flooder.allowed_ips().Insert(Addr(AF_INET, "10.0.0.2"), 32, &target);
  std::deque<testing::Datagram> flood_wire;
  testing::Recorder flood_sink(from, flood_wire);
  std::vector<std::uint8_t> storage(Device::kHeadroom + 40 + Device::kTailroom);
  const auto packet = Ip4("10.0.0.66", "10.0.0.2", 20);
  std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
  flooder.HandleOutbound(storage, packet.size(), flood_sink);
  ASSERT_EQ(flood_wire.size(), 1u);
  p.wire.clear();
  const auto initiation = flood_wire.front().bytes;
  const auto rate_limited = p.b.drops(Drop::kRateLimited);
  for (int i = 0; i < 200; ++i) {
    auto copy = initiation;
    p.b.HandleInbound(from, copy, p.sink_b);
  }
  EXPECT_EQ(CountType(p.wire, MessageType::kCookieReply), 200u);
  EXPECT_EQ(p.b.drops(Drop::kRateLimited), rate_limited + 200);
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), 0u);

  // With a cookie, the same source is held to the rate limit.
  auto reply = p.wire.back().bytes;
  flooder.HandleInbound(p.eb, reply, flood_sink);
  p.wire.clear();
  flood_wire.clear();
  p.clock.Advance(6s);
  flooder.Tick(flood_sink);  // the retry, now with mac2
  ASSERT_EQ(flood_wire.size(), 1u);
  const auto with_cookie = flood_wire.front().bytes;
  for (int i = 0; i < 20; ++i) {
    auto copy = with_cookie;
    p.b.HandleInbound(from, copy, p.sink_b);
  }
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), std::uint64_t{HandshakeRateLimiter::kBurst});
  EXPECT_TRUE(p.wire.empty());
}

TEST(Device, RateLimitCutsAFloodFromOneSource) {
  HandshakeRateLimiter limiter;
  const auto from = V4("192.0.2.66", 1);
  Instant now{};
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.Allow(from, now);
  EXPECT_EQ(allowed, HandshakeRateLimiter::kBurst);
  // Another source is not affected; the port does not make a new source.
  EXPECT_TRUE(limiter.Allow(V4("192.0.2.67", 1), now));
  EXPECT_FALSE(limiter.Allow(V4("192.0.2.66", 2), now));
  // One second refills the rate, capped at the burst.
  now += std::chrono::seconds(1);
  allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.Allow(from, now);
  EXPECT_EQ(allowed, HandshakeRateLimiter::kBurst);
  now += std::chrono::milliseconds(50);
  EXPECT_TRUE(limiter.Allow(from, now));
  EXPECT_FALSE(limiter.Allow(from, now));
}

TEST(Device, RoamingFollowsTheLastAuthenticatedSource) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  p.roamed_a = V4("198.51.100.9", 40000);
  p.sink_a.self_ = p.roamed_a;
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.Pump();
  EXPECT_EQ(p.PeerOfB().endpoint(), p.roamed_a);
  p.Send(p.b, Ip4("10.0.0.2", "10.0.0.1", 20));
  ASSERT_EQ(p.wire.size(), 1u);
  EXPECT_EQ(p.wire.front().to, p.roamed_a);
  p.Pump();
  // A forged datagram from elsewhere moves nothing.
  std::vector<std::uint8_t> junk(64, 0);
  junk[0] = 4;
  p.b.HandleInbound(V4("203.0.113.1", 1), junk, p.sink_b);
  EXPECT_EQ(p.PeerOfB().endpoint(), p.roamed_a);
}

// ---- timers, with the clock in the test's hand ----

TEST(DeviceTimers, InitiatorRekeysAfterTimeAndKeysRotate) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  const auto first = p.PeerOfA().last_handshake_unix_nanos();
  p.clock.Advance(119s);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 0u);
  p.Pump();
  p.clock.Advance(2s);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 1u);
  p.Pump();
  EXPECT_GT(p.PeerOfA().last_handshake_unix_nanos(), first);
  ExpectTrafficBothWays(p);
}

TEST(DeviceTimers, ResponderDoesNotRekeyByTimeButRefusesExpiredKeys) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  // Only B talks from here on; A stays silent (its answers are dropped).
  p.clock.Advance(150s);
  p.Send(p.b, Ip4("10.0.0.2", "10.0.0.1", 20));
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 0u);
  p.wire.clear();
  p.clock.Advance(31s);
  p.Send(p.b, Ip4("10.0.0.2", "10.0.0.1", 20));
  // The keypair is past its reject time: the packet waits for a new handshake.
  EXPECT_EQ(CountType(p.wire, MessageType::kData), 0u);
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 1u);
  p.Pump();
  ASSERT_FALSE(p.sink_a.delivered.empty());
}

TEST(DeviceTimers, RekeyAfterMessages) {
  DeviceOptions options;
  options.timing.rekey_after_messages = 5;
  DevicePair p(options);
  ExpectTrafficBothWays(p);  // A has sent 1 so far
  p.clock.Advance(6s);       // past the minimum gap between initiations
  std::size_t initiations = 0;
  for (int i = 0; i < 6; ++i) {
    p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
    initiations += CountType(p.wire, MessageType::kInitiation);
    p.Pump();
  }
  EXPECT_EQ(initiations, 1u);
  EXPECT_EQ(p.sink_b.delivered.size(), 7u);
}

TEST(DeviceTimers, HandshakeRetriesWithJitterThenGivesUp) {
  DevicePair p;
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  std::vector<Instant> sent;
  sent.push_back(p.clock.now);
  p.wire.clear();  // B never hears anything
  for (int i = 0; i < 2000; ++i) {
    p.clock.Advance(100ms);
    p.a.Tick(p.sink_a);
    if (!p.wire.empty()) {
      sent.push_back(p.clock.now);
      p.wire.clear();
    }
  }
  // The first plus one retry per rekey timeout for the rekey attempt time.
  EXPECT_EQ(sent.size(), 1u + 18u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const auto gap = sent[i] - sent[i - 1];
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5s + 400ms);
  }
  // New traffic starts over.
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 1u);
}

TEST(DeviceTimers, KeepaliveAnswersOneWayTraffic) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  p.Run(1s, 100ms);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.Pump();
  const auto rx = p.PeerOfA().rx_bytes();
  p.clock.Advance(9s);
  p.Tick();
  EXPECT_TRUE(p.wire.empty());
  p.clock.Advance(1s + 1ms);
  p.Tick();
  ASSERT_EQ(p.wire.size(), 1u);
  EXPECT_EQ(p.wire.front().bytes.size(), kDataMinSize);  // an empty, sealed packet
  p.Pump();
  EXPECT_GT(p.PeerOfA().rx_bytes(), rx);
}

TEST(DeviceTimers, SilentPeerAfterDataStartsANewHandshake) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.wire.clear();  // lost, and B never answers
  p.clock.Advance(15s + 400ms);
  p.Tick();
  std::size_t from_a = 0;
  for (const auto& d : p.wire) from_a += d.from == p.ea && d.bytes[0] == 1;
  EXPECT_EQ(from_a, 1u);
}

TEST(DeviceTimers, PersistentKeepalive) {
  DevicePair p;
  p.a.SetPersistentKeepalive(p.PeerOfA(), 25, p.sink_a);
  // Turning it on starts a handshake at once (the keepalive needs a session).
  EXPECT_EQ(CountType(p.wire, MessageType::kInitiation), 1u);
  p.Pump();
  EXPECT_TRUE(p.PeerOfB().has_session());
  std::size_t keepalives = 0;
  for (int i = 0; i < 1000; ++i) {  // 100 s
    p.clock.Advance(100ms);
    p.Tick();
    for (const auto& d : p.wire)
      keepalives += d.from == p.ea && d.bytes.size() == kDataMinSize;
    p.Pump();
  }
  EXPECT_GE(keepalives, 4u);
  EXPECT_LE(keepalives, 5u);
}

TEST(DeviceTimers, KeysAreZeroedLongAfterLastUse) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  p.clock.Advance(539s);
  p.Tick();
  p.wire.clear();
  EXPECT_TRUE(p.PeerOfA().has_session());
  p.clock.Advance(2s);
  p.Tick();
  p.wire.clear();
  EXPECT_FALSE(p.PeerOfA().has_session());
  EXPECT_FALSE(p.PeerOfB().has_session());
}

TEST(DeviceTimers, ScaledTimingRunsTheSameSchedule) {
  DeviceOptions options;
  options.timing.rekey_after_time = 2s;
  options.timing.reject_after_time = 3s;
  options.timing.rekey_timeout = 500ms;
  options.timing.keepalive_timeout = 1s;
  options.timing.max_jitter = 10ms;
  DevicePair p(options);
  ExpectTrafficBothWays(p);
  std::size_t handshakes = 0;
  auto last = p.PeerOfA().last_handshake_unix_nanos();
  for (int i = 0; i < 100; ++i) {  // 10 s of steady two-way traffic
    p.clock.Advance(100ms);
    p.Tick();
    p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
    p.Send(p.b, Ip4("10.0.0.2", "10.0.0.1", 20));
    p.Pump();
    if (p.PeerOfA().last_handshake_unix_nanos() != last) {
      ++handshakes;
      last = p.PeerOfA().last_handshake_unix_nanos();
    }
  }
  // Sessions are replaced before they expire, so no packet waits or is lost.
  EXPECT_GE(handshakes, 4u);
  EXPECT_EQ(p.sink_b.delivered.size(), 101u);
  EXPECT_EQ(p.sink_a.delivered.size(), 101u);
}

TEST(Device, SnapshotCarriesConfigurationAndCounters) {
  DevicePair p(DeviceOptions{}, true);
  ExpectTrafficBothWays(p);
  p.a.SetPersistentKeepalive(p.PeerOfA(), 25, p.sink_a);
  p.Pump();
  const DeviceSnapshot snap = p.a.Snapshot();
  EXPECT_EQ(snap.private_key, p.a.private_key());
  ASSERT_EQ(snap.peers.size(), 1u);
  const PeerSnapshot& peer = snap.peers[0];
  EXPECT_EQ(peer.public_key, p.b.public_key());
  EXPECT_EQ(peer.preshared_key, p.PeerOfB().preshared_key());
  EXPECT_EQ(peer.endpoint, p.eb);
  EXPECT_EQ(peer.persistent_keepalive, 25);
  EXPECT_EQ(peer.last_handshake_unix_nanos, p.PeerOfA().last_handshake_unix_nanos());
  EXPECT_EQ(peer.rx_bytes, p.PeerOfA().rx_bytes());
  EXPECT_EQ(peer.tx_bytes, p.PeerOfA().tx_bytes());
  ASSERT_EQ(peer.allowed_ips.size(), 2u);
  EXPECT_EQ(peer.allowed_ips[0].address, Addr(AF_INET, "10.0.0.2"));
  EXPECT_EQ(peer.allowed_ips[0].cidr, 32);
  EXPECT_EQ(peer.allowed_ips[1].address, Addr(AF_INET6, "fd00::2"));
  EXPECT_EQ(peer.allowed_ips[1].cidr, 128);
}

TEST(Device, ChangingThePrivateKeyDropsSessions) {
  DevicePair p;
  ExpectTrafficBothWays(p);
  Key k;
  GeneratePrivate(k);
  p.a.SetPrivateKey(k);
  EXPECT_FALSE(p.PeerOfA().has_session());
  // B does not know A's new key: A's initiation is an unknown peer's.
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.Pump();
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), 1u);
}

// Peers found by key, listed in the order they were added, each with its own prefixes, through
// removals, re-adds, the device taking a peer's key as its own, and removing them all.
TEST(Device, PeerTableStaysWholeThroughRemovals) {
  testing::FakeClock clock;
  Device d(clock.ForDevice());
  constexpr int kPeers = 20;
  std::vector<Key> priv(kPeers), pub(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    GeneratePrivate(priv[i]);
    Identity id;
    ASSERT_TRUE(id.Set(priv[i]));
    pub[i] = id.public_key;
    id.Clear();
  }
  auto inner = [](int i) { return std::vector<std::uint8_t>{10, 2, 0, static_cast<std::uint8_t>(i)}; };
  for (int i = 0; i < kPeers; ++i) {
    Peer& peer = d.AddPeer(pub[i]);
    EXPECT_EQ(&d.AddPeer(pub[i]), &peer);
    ASSERT_TRUE(d.AddAllowedIp(peer, inner(i), 32));
  }
  std::vector<bool> present(kPeers, true);
  for (int i = 0; i < kPeers; i += 3) {
    d.RemovePeer(pub[i]);
    present[i] = false;
  }
  // A removed peer comes back as a new one, at the end, with none of its old prefixes.
  Peer& back = d.AddPeer(pub[3]);
  EXPECT_EQ(d.allowed_ips().Lookup(inner(3)), nullptr);
  ASSERT_TRUE(d.AddAllowedIp(back, inner(3), 32));
  present[3] = true;
  // The device's own key as a peer's would talk to itself: that peer goes.
  ASSERT_TRUE(d.SetPrivateKey(priv[1]));
  present[1] = false;

  std::vector<int> order;
  for (int i = 0; i < kPeers; ++i)
    if (present[i] && i != 3) order.push_back(i);
  order.push_back(3);
  const DeviceSnapshot snap = d.Snapshot();
  ASSERT_EQ(snap.peers.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int i = order[k];
    EXPECT_EQ(snap.peers[k].public_key, pub[i]) << k;
    ASSERT_EQ(snap.peers[k].allowed_ips.size(), 1u) << i;
    EXPECT_EQ(snap.peers[k].allowed_ips[0].address, inner(i));
  }
  for (int i = 0; i < kPeers; ++i) {
    Peer* peer = d.FindPeer(pub[i]);
    EXPECT_EQ(peer != nullptr, static_cast<bool>(present[i])) << i;
    EXPECT_EQ(d.allowed_ips().Lookup(inner(i)), peer) << i;
  }

  d.RemoveAllPeers();
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(d.FindPeer(pub[i]), nullptr) << i;
  Peer& again = d.AddPeer(pub[0]);
  EXPECT_EQ(d.FindPeer(pub[0]), &again);
  EXPECT_EQ(d.allowed_ips().Lookup(inner(0)), nullptr);
}

}  // namespace
}  // namespace zorlin::wg
