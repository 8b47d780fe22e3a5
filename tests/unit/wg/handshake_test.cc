// Handshake messages admitted on the receiving side and answered from a bounded queue: a flood
// never queues past the bound, turns into cookie replies under load, and leaves the data path
// and the real peer's handshake working.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wg/device.h"
#include "wg/device_pair.h"

namespace zorlin::wg {
namespace {

using namespace std::chrono_literals;
using testing::DevicePair;
using testing::Ip4;

// An initiation to responder_public from a key the responder does not know, with a valid mac1
// and no cookie: what a flood is made of. Past the checks it costs the responder one
// Diffie-Hellman before it finds no such peer.
std::vector<std::uint8_t> StrangersInitiation(const Key& responder_public) {
  Identity stranger;
  Key k;
  GeneratePrivate(k);
  stranger.Set(k);
  PeerKeys keys;
  keys.Compute(stranger, responder_public, Key{});
  Handshake hs;
  Initiation msg;
  EXPECT_TRUE(CreateInitiation(stranger, keys, hs, 7, MakeTimestamp(0), msg));
  std::vector<std::uint8_t> wire(kInitiationSize);
  Serialize(msg, std::span<std::uint8_t, kInitiationSize>(wire.data(), kInitiationSize));
  CookieGenerator macs;
  macs.SetPeerPublicKey(responder_public);
  EXPECT_TRUE(macs.AddMacs(wire, kInitiationMac1Offset, Instant{}));
  return wire;
}

// The n-th source of a flood, each in a /64 of its own, as one routed /48 gives them.
Endpoint FloodSource(std::uint32_t n) {
  Endpoint e;
  e.family = AF_INET6;
  const std::uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0x66, 0x00};
  std::copy(std::begin(prefix), std::end(prefix), e.address.begin());
  e.address[6] = static_cast<std::uint8_t>(n >> 8);
  e.address[7] = static_cast<std::uint8_t>(n);
  e.address[15] = 1;
  e.port = 40000;
  return e;
}

// Sends nothing anywhere; counts what would have gone. Safe from several threads.
class CountingSink : public Sink {
public:
  void SendDatagram(const Endpoint&, Bytes d) override {
    if (!d.empty() && d[0] == static_cast<std::uint8_t>(MessageType::kCookieReply)) ++cookies;
    ++datagrams;
  }
  void DeliverPacket(Bytes) override { ++delivered; }

  std::atomic<std::size_t> cookies{0};
  std::atomic<std::size_t> datagrams{0};
  std::atomic<std::size_t> delivered{0};
};

DeviceOptions Queued(std::size_t bound, std::size_t under_load) {
  DeviceOptions options;
  options.queue_handshakes = true;
  options.handshake_queue = bound;
  options.under_load_handshakes = under_load;
  return options;
}

TEST(HandshakeQueue, AFloodNeverQueuesPastTheBound) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t under_load;
    std::size_t queued;  // what the flood leaves waiting
    std::size_t cookies;
    std::size_t queue_full;
  };
  constexpr std::size_t kFlood = 100;
  const Case cases[] = {
      // Under load once half full: the rest, without cookies, get cookie replies.
      {"under load at half the bound", 8, 4, 4, kFlood - 4, 0},
      // Load never declared: past the bound the messages are lost, not queued.
      {"never under load", 8, 9, 8, 0, kFlood - 8},
      {"under load at the bound", 8, 8, 8, kFlood - 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePair p({}, false, Queued(c.bound, c.under_load));
    CountingSink sink;
    const auto flood = StrangersInitiation(p.b.public_key());
    std::size_t deepest = 0;
    for (std::uint32_t i = 0; i < kFlood; ++i) {
      auto copy = flood;
      p.b.HandleInbound(FloodSource(i), copy, sink);
      deepest = std::max(deepest, p.b.queued_handshakes());
    }
    EXPECT_LE(deepest, c.bound);
    EXPECT_EQ(p.b.queued_handshakes(), c.queued);
    EXPECT_EQ(sink.cookies.load(), c.cookies);
    EXPECT_EQ(p.b.drops(Drop::kRateLimited), c.cookies);
    EXPECT_EQ(p.b.drops(Drop::kHandshakeQueueFull), c.queue_full);
    EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), 0u);  // no Diffie-Hellman yet

    // Served, each queued message costs its Diffie-Hellman and finds no peer.
    std::size_t served = 0;
    while (p.b.ServeHandshake(sink, false)) ++served;
    EXPECT_EQ(served, c.queued);
    EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), c.queued);
    EXPECT_EQ(p.b.queued_handshakes(), 0u);

    // Load outlasts the queue by a second: the next message, still without a cookie, gets one
    // until then, and is queued after.
    const bool was_under_load = c.cookies > 0;
    auto copy = flood;
    p.b.HandleInbound(FloodSource(0), copy, sink);
    EXPECT_EQ(p.b.queued_handshakes(), was_under_load ? 0u : 1u);
    p.clock.Advance(1001ms);
    copy = flood;
    p.b.HandleInbound(FloodSource(1), copy, sink);
    EXPECT_EQ(p.b.queued_handshakes(), was_under_load ? 1u : 2u);
  }
}

TEST(HandshakeQueue, TheRealPeerConnectsWithACookieWhileAFloodWaits) {
  DevicePair p({}, false, Queued(8, 4));
  CountingSink flood_sink;
  const auto flood = StrangersInitiation(p.b.public_key());
  for (std::uint32_t i = 0; i < 50; ++i) {
    auto copy = flood;
    p.b.HandleInbound(FloodSource(i), copy, flood_sink);
  }
  ASSERT_EQ(p.b.queued_handshakes(), 4u);
  const auto limited = p.b.drops(Drop::kRateLimited);

  // A's first initiation gets a cookie; its retry carries mac2, is queued behind the flood and
  // answered when B's queue is served.
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 20));
  p.Pump();
  EXPECT_EQ(p.b.drops(Drop::kRateLimited), limited + 1);
  EXPECT_FALSE(p.PeerOfA().has_session());
  for (int step = 0; step < 20 && !p.PeerOfA().has_session(); ++step) {
    p.clock.Advance(500ms);
    p.Tick();
    p.Pump();
    while (p.b.ServeHandshake(p.sink_b, false)) {
    }
    p.Pump();
  }
  ASSERT_TRUE(p.PeerOfA().has_session());
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), 4u);  // the flood's queued ones, answered with nothing
  ASSERT_EQ(p.sink_b.delivered.size(), 1u);
}

TEST(HandshakeQueue, StopEndsAWaitingServer) {
  DevicePair p({}, false, Queued(8, 4));
  CountingSink sink;
  std::atomic<int> served{-1};
  std::thread server([&] { served = p.b.ServeHandshake(sink, true) ? 1 : 0; });
  p.b.StopHandshakes();
  server.join();
  EXPECT_EQ(served.load(), 0);
  // Stopped, it takes nothing more in.
  auto copy = StrangersInitiation(p.b.public_key());
  p.b.HandleInbound(FloodSource(0), copy, sink);
  EXPECT_EQ(p.b.queued_handshakes(), 0u);
  EXPECT_EQ(p.b.drops(Drop::kHandshakeQueueFull), 1u);
}

TEST(HandshakeFlood, ThePeersDataKeepsFlowingWhileAFloodIsAnswered) {
  DevicePair p({}, false, Queued(64, 16));
  // A session first, its handshake served from B's queue.
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 10));
  p.Pump();
  while (p.b.ServeHandshake(p.sink_b, false)) {
  }
  p.Pump();
  ASSERT_TRUE(p.PeerOfA().has_session());
  p.Send(p.b, Ip4("10.0.0.2", "10.0.0.1", 10));  // confirms B's side
  p.Pump();
  p.sink_b.delivered.clear();

  CountingSink worker_sink, flood_sink;
  std::atomic<std::size_t> served{0};
  std::thread worker([&] {
    while (p.b.ServeHandshake(worker_sink, true)) ++served;
  });
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> flooded{0};
  const auto flood = StrangersInitiation(p.b.public_key());
  std::thread flooder([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      auto copy = flood;
      p.b.HandleInbound(FloodSource(i % 60000), copy, flood_sink);
      ++flooded;
    }
  });
  // The flood is being answered before the data starts.
  while (served == 0) std::this_thread::yield();

  constexpr std::uint32_t kPackets = 2000;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    auto packet = Ip4("10.0.0.1", "10.0.0.2", 100);
    packet[24] = static_cast<std::uint8_t>(i >> 8);
    packet[25] = static_cast<std::uint8_t>(i);
    p.Send(p.a, packet);
    p.Pump();
  }
  stop = true;
  flooder.join();
  p.b.StopHandshakes();
  worker.join();

  ASSERT_EQ(p.sink_b.delivered.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    const auto& d = p.sink_b.delivered[i];
    ASSERT_EQ(static_cast<std::uint32_t>(d[24] << 8 | d[25]), i & 0xffff) << i;
  }
  // Every served message reached its Diffie-Hellman; the queue never went past its bound, so
  // what was neither served nor left waiting got a cookie or was lost at the bound.
  EXPECT_EQ(p.b.drops(Drop::kUnknownPeer), served.load());
  EXPECT_GE(flooded.load(), served.load());
  EXPECT_EQ(flood_sink.cookies.load(), p.b.drops(Drop::kRateLimited));
  EXPECT_EQ(worker_sink.datagrams.load(), 0u);
}

}  // namespace
}  // namespace zorlin::wg
