// The data path with its crypto spread over worker threads: every packet arrives, in order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wg/device.h"
#include "wg/device_pair.h"
#include "wg/hex.h"
#include "wg/uapi.h"
#include "wg/workers.h"

namespace zorlin::wg {
namespace {

using testing::Addr;
using testing::DevicePair;
using testing::Hex;
using testing::Ip4;
using testing::V4;

TEST(Workers, RunsEveryPieceOnceForManyBatches) {
  // The 20 rounds reuse the same Workers, and the counts are checked only afterwards, so each
  // ParallelFor must finish every piece before it returns; sizes 0, 1 and ones not divisible by
  // the thread count cover the edges.
  for (std::size_t threads : {0, 1, 3}) {
    Workers workers(threads);
    for (std::size_t n : {0, 1, 2, 7, 64, 257}) {
      std::vector<std::atomic<int>> hits(n);
      for (int round = 0; round < 20; ++round) workers.ParallelFor(n, [&](std::size_t i) { ++hits[i]; });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 20) << threads << " " << n;
    }
  }
}

TEST(ParallelDataPath, BatchesSealedAndOpenedOnWorkersStayInOrder) {
  DevicePair p;
  Workers workers(3);
  // A session first.
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 10));
  p.Pump();
  // Clearing this makes the delivered index line up with the counter stamped below.
  ASSERT_EQ(p.sink_b.delivered.size(), 1u);
  p.sink_b.delivered.clear();

  constexpr std::size_t kBatch = 128;
  std::vector<std::vector<std::uint8_t>> storage(kBatch);
  std::vector<std::optional<OutboundJob>> out(kBatch);
  std::uint32_t sequence = 0;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      auto packet = Ip4("10.0.0.1", "10.0.0.2", 200 + i);
      // Stamps a running counter into bytes 24 and 25, so B's delivery order can be checked
      // against send order.
      packet[24] = static_cast<std::uint8_t>(sequence >> 8);
      packet[25] = static_cast<std::uint8_t>(sequence++);
      storage[i].assign(Device::kHeadroom + packet.size() + Device::kTailroom, 0);
      std::copy(packet.begin(), packet.end(), storage[i].begin() + Device::kHeadroom);
      // Prepare and Finish run on this thread in index order; only Seal runs on the workers, so
      // the send order is the Finish order.
      out[i] = p.a.PrepareOutbound(storage[i], packet.size(), p.sink_a);
      ASSERT_TRUE(out[i]);
    }
    workers.ParallelFor(kBatch, [&](std::size_t i) { Device::Seal(*out[i], storage[i]); });
    for (std::size_t i = 0; i < kBatch; ++i) p.a.FinishOutbound(*out[i], storage[i], p.sink_a);
    ASSERT_EQ(p.wire.size(), kBatch);

    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::optional<InboundJob>> in;
    while (!p.wire.empty()) {
      datagrams.push_back(std::move(p.wire.front().bytes));
      p.wire.pop_front();
    }
    // PrepareInbound and FinishInbound run in datagram order around the parallel Open, so delivery
    // must keep that order.
    for (auto& d : datagrams) in.push_back(p.b.PrepareInbound(p.ea, d, p.sink_b));
    workers.ParallelFor(in.size(), [&](std::size_t i) { Device::Open(*in[i], datagrams[i]); });
    for (std::size_t i = 0; i < in.size(); ++i) p.b.FinishInbound(*in[i], datagrams[i], p.sink_b);
  }
  // 20 rounds of 128 make 2560 packets, all of them required.
  ASSERT_EQ(p.sink_b.delivered.size(), 20 * kBatch);
  for (std::size_t i = 0; i < p.sink_b.delivered.size(); ++i) {
    const auto& d = p.sink_b.delivered[i];
    ASSERT_EQ((d[24] << 8 | d[25]), static_cast<int>(i & 0xffff)) << i;
  }
}

TEST(ParallelDataPath, ConfigurationChangesWhileTrafficFlows) {
  DevicePair p;
  p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 10));
  p.Pump();
  std::atomic<bool> stop{false};
  // Changes the endpoint, reads counters and sets the preshared key of A's peer in a loop, while
  // the main thread sends; only more than half of the 2000 packets need to arrive.
  std::thread config([&] {
    Key psk{};
    while (!stop) {
      Peer& peer = p.PeerOfA();
      p.a.SetEndpoint(peer, p.eb);
      p.a.ForEachPeer([](const Peer& q) { (void)q.rx_bytes(); });
      p.a.SetPresharedKey(peer, psk);
    }
  });
  // Only this thread touches the recorders; the other only configures.
  for (int i = 0; i < 2000; ++i) {
    p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 100));
    p.Pump();
  }
  stop = true;
  config.join();
  EXPECT_GT(p.sink_b.delivered.size(), 1000u);
}

// Counts what the device sends; nothing else.
class CountingSink : public Sink {
public:
  // Only counts the datagrams; the bytes are thrown away.
  void SendDatagram(const Endpoint&, Bytes) override { ++sent; }
  void DeliverPacket(Bytes) override {}
  std::size_t sent = 0;
};

// While one thread changes a peer's other prefix through the configuration protocol's set
// lines, every packet to the prefix that stays is sealed for that peer: none falls through to
// the peer of 0.0.0.0/0, which could read it.
TEST(ParallelDataPath, AllowedIpChangesNeverRouteToAWiderPeer) {
  struct Case {
    const char* name;
    const char* lines[2];  // applied in turn, after "public_key=<B>\n"
  };
  const Case cases[] = {
      {"remove and add again", {"allowed_ip=-10.0.5.0/24\n", "allowed_ip=10.0.5.0/24\n"}},
      {"replace",
       {"replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n",
        "replace_allowed_ips=true\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.5.0/24\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePair p;
    p.Send(p.a, Ip4("10.0.0.1", "10.0.0.2", 10));
    p.Pump();
    ASSERT_EQ(p.sink_b.delivered.size(), 1u);
    Peer& b = p.PeerOfA();
    ASSERT_TRUE(p.a.AddAllowedIp(b, Addr(AF_INET, "10.0.5.0"), 24));
    Key wide_key;
    GeneratePrivate(wide_key);
    Peer& wide = p.a.AddPeer(wide_key);
    p.a.SetEndpoint(wide, V4("192.0.2.9", 51820));
    ASSERT_TRUE(p.a.AddAllowedIp(wide, Addr(AF_INET, "0.0.0.0"), 0));

    std::vector<std::vector<AllowedIps::Change>> steps;
    for (const char* lines : c.lines) {
      // Prefixing each set with B's public key makes its lines apply to B.
      auto set = ParseUapiSet("public_key=" + Hex(p.b.public_key()) + "\n" + lines);
      ASSERT_TRUE(set) << set.error().text;
      ASSERT_EQ(set->peers.size(), 1u);
      steps.push_back(TableChanges(set->peers[0].allowed_ips));
    }

    std::atomic<bool> stop{false};
    std::size_t applied = 0;
    std::thread config([&] {
      do {
        // applied picks step 0, 1, 0, 1 in turn; the main thread reads it only after join.
        p.a.ChangeAllowedIps(b, steps[applied++ % 2]);
        // Lets the sender in between changes rather than queueing behind a run of them.
        std::this_thread::yield();
      } while (!stop);
    });
    constexpr int kPackets = 200'000;
    const auto packet = Ip4("10.0.0.1", "10.0.0.2", 64);
    std::vector<std::uint8_t> storage(Device::kHeadroom + packet.size() + Device::kTailroom);
    CountingSink sink;
    int misrouted = 0;
    for (int i = 0; i < kPackets; ++i) {
      // Every pass starts from the same plaintext, whatever the previous pass left in storage.
      std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
      auto job = p.a.PrepareOutbound(storage, packet.size(), sink);
      // B has a session, so anything but a job for B went elsewhere (or was staged for wide).
      if (!job || job->peer.get() != &b) {
        ++misrouted;
        continue;
      }
      Device::Seal(*job, storage);
      p.a.FinishOutbound(*job, storage, sink);
    }
    stop = true;
    config.join();
    EXPECT_EQ(misrouted, 0);
    // Each of the packets is sealed for B and sent exactly once.
    EXPECT_EQ(sink.sent, static_cast<std::size_t>(kPackets));
    // The do-while makes at least one change even if the sender finishes first.
    EXPECT_GT(applied, 0u);
  }
}

}  // namespace
}  // namespace zorlin::wg
