// The device's output buffer of one thread. The device calls its sink with its lock held, so the
// buffer must never send or write from inside those calls, however much a single call produces
// (a tick that greets many peers, a handshake that releases a full queue of staged packets):
// everything goes at Flush, in order, each datagram to its own endpoint.

#include "wg/batched_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device_pair.h"

namespace zorlin::wg {
namespace {

using testing::V4;

struct Recorded {
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> sent;
  std::vector<std::vector<std::uint8_t>> delivered;
  // Which calls of the I/O happened while a sink call was running.
  bool in_sink_call = false;
  int io_inside_sink_call = 0;
};

BatchedSink::Io RecordInto(Recorded& r) {
  BatchedSink::Io io;
  io.send = [&r](const Endpoint& to, PacketBatch datagrams) {
    if (r.in_sink_call) ++r.io_inside_sink_call;
    for (const Packet* p : datagrams) {
      r.sent.emplace_back(to, std::vector(p->data().begin(), p->data().end()));
    }
  };
  io.deliver = [&r](PacketBatch packets) {
    if (r.in_sink_call) ++r.io_inside_sink_call;
    for (const Packet* p : packets) r.delivered.emplace_back(p->data().begin(), p->data().end());
  };
  return io;
}

std::vector<std::uint8_t> Message(std::size_t i, std::size_t size) {
  return std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i));
}

TEST(BatchedSink, NothingLeavesInsideASinkCallAndFlushSendsEverythingInOrder) {
  struct Case {
    const char* what;
    std::size_t datagrams;
    std::size_t packets;
  };
  // Fewer than the spare buffers, exactly as many, and many times more.
  const Case cases[] = {{"few", 3, 2}, {"exactly the spares", 16, 0}, {"a flood", 300, 200}};
  const Endpoint a = V4("192.0.2.1", 51820), b = V4("192.0.2.2", 51820);
  for (const Case& c : cases) {
    Recorded r;
    BatchedSink out(RecordInto(r));
    for (int round = 0; round < 2; ++round) {
      r.sent.clear();
      r.delivered.clear();
      r.in_sink_call = true;
      for (std::size_t i = 0; i < c.datagrams; ++i) {
        const auto m = Message(i, 32 + i % 100);
        out.SendDatagram(i % 3 == 0 ? a : b, m);
      }
      for (std::size_t i = 0; i < c.packets; ++i) out.DeliverPacket(Message(i, 60 + i));
      r.in_sink_call = false;
      EXPECT_EQ(r.io_inside_sink_call, 0) << c.what;
      out.Flush();
      ASSERT_EQ(r.sent.size(), c.datagrams) << c.what;
      for (std::size_t i = 0; i < c.datagrams; ++i) {
        EXPECT_EQ(r.sent[i].first, i % 3 == 0 ? a : b) << c.what << " " << i;
        EXPECT_EQ(r.sent[i].second, Message(i, 32 + i % 100)) << c.what << " " << i;
      }
      ASSERT_EQ(r.delivered.size(), c.packets) << c.what;
      for (std::size_t i = 0; i < c.packets; ++i) {
        EXPECT_EQ(r.delivered[i], Message(i, 60 + i)) << c.what << " " << i;
      }
    }
  }
}

// Output made in the buffer being finished goes from that buffer, without a copy.
TEST(BatchedSink, TheCurrentBufferIsSentInPlace) {
  Recorded r;
  BatchedSink out(RecordInto(r));
  PacketArena arena(1);
  Packet* p = arena.packets()[0];
  p->Assign(kHeadroom, 100);
  std::fill(p->data().begin(), p->data().end(), 7);
  const Endpoint to = V4("192.0.2.9", 1);
  out.SetCurrent(p);
  out.SendDatagram(to, Bytes(p->storage(), kHeadroom + 100));
  out.SetCurrent(nullptr);
  // The buffer itself now frames the datagram, header included.
  EXPECT_EQ(p->offset(), 0u);
  EXPECT_EQ(p->size(), kHeadroom + 100);
  out.Flush();
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].second.size(), kHeadroom + 100);
}

}  // namespace
}  // namespace zorlin::wg
