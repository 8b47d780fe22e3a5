// The UDP socket between two sockets on the loopback of a namespace of the test's own, with
// and without each offload, for both families.

#include "wg/udp.h"

#include <arpa/inet.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"

namespace zorlin::wg {
namespace {

// Any family other than AF_INET gets the IPv6 loopback address.
conf::Endpoint Loopback(int family, std::uint16_t port) {
  if (family == AF_INET) {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return conf::Endpoint::V4(a, port);
  }
  return conf::Endpoint::V6(in6addr_loopback, port);
}

// Sizes to send, in order; each datagram's bytes say its index so order and content show.
void Fill(PacketArena& arena, const std::vector<std::size_t>& sizes) {
  // The arena must hold at least sizes.size() packets. Byte b of datagram i holds (i + b) modulo
  // 256, so datagram 3 starts 3, 4, 5. The receive loop checks the first and last byte against
  // this pattern.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Packet& p = *arena.packets()[i];
    ASSERT_TRUE(p.Assign(0, sizes[i]));
    for (std::size_t b = 0; b < sizes[i]; ++b) p.storage()[b] = static_cast<std::uint8_t>(i + b);
  }
}

// Each row sets the two offload options, how many packets one Receive call may return, and the
// sizes of the datagrams to send.
struct Case {
  const char* name;
  bool segmentation;
  bool coalescing;
  std::size_t receiveBatch;
  std::vector<std::size_t> sizes;
};

// Repeat(100, 1440, 77) gives 101 sizes: a run of equal datagrams and then one shorter tail. A
// last of 0 adds no tail.
std::vector<std::size_t> Repeat(std::size_t n, std::size_t size, std::size_t last) {
  std::vector<std::size_t> v(n, size);
  if (last != 0) v.push_back(last);
  return v;
}

TEST(UdpSocket, DatagramsArriveWholeAndInOrder) {
  const Case cases[] = {
      {"offloads", true, true, 128, Repeat(100, 1440, 77)},
      {"offloads, small receive batch", true, true, 3, Repeat(70, 1200, 0)},
      {"offloads, mixed sizes", true, true, 128, {100, 100, 200, 50, 50, 50, 1500, 1, 1500, 1500}},
      {"segmentation only", true, false, 128, Repeat(65, 1000, 999)},
      {"coalescing only", false, true, 128, Repeat(30, 1440, 0)},
      {"plain", false, false, 16, Repeat(40, 600, 12)},
      {"one large datagram", true, true, 8, {60000, 32}},
  };
  // A non-empty string means the namespace could not be made, and the test is then skipped rather
  // than failed.
  const std::string why = testing::InFreshNetns([&] {
    for (int family : {AF_INET, AF_INET6}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (family == AF_INET ? " v4" : " v6"));
        UdpOptions options;
        options.segmentation = c.segmentation;
        options.coalescing = c.coalescing;
        // Port 0 lets each socket take a free port. Port() reports the one it was given.
        auto rx = UdpSocket::Open(0, options);
        auto tx = UdpSocket::Open(0, options);
        ASSERT_TRUE(rx && tx);
        EXPECT_NE((*rx)->Port(), 0);
        EXPECT_EQ((*rx)->coalescing(), c.coalescing);
        PacketArena out(c.sizes.size());
        Fill(out, c.sizes);
        auto sent = (*tx)->Send(Loopback(family, (*rx)->Port()), out.packets());
        ASSERT_TRUE(sent) << sent.error().message();
        // Loopback segments in software, so no fallback was needed.
        EXPECT_EQ((*tx)->segmenting(), c.segmentation);

        PacketArena in(c.receiveBatch);
        std::vector<conf::Endpoint> sources(c.receiveBatch);
        std::size_t index = 0;
        // One Receive may return fewer datagrams than were sent. With a batch of 3 and 70
        // datagrams it takes at least 24 calls, so the loop runs until every index is seen.
        while (index < c.sizes.size()) {
          auto n = (*rx)->Receive(in.packets(), sources);
          ASSERT_TRUE(n) << n.error().message();
          ASSERT_GT(*n, 0u);
          for (std::size_t k = 0; k < *n; ++k, ++index) {
            // Fails the test if more datagrams arrive than were sent.
            ASSERT_LT(index, c.sizes.size());
            const Packet& p = *in.packets()[k];
            // Even when receives are coalesced, each packet must come back as its own datagram at
            // offset 0, with its original size.
            EXPECT_EQ(p.offset(), 0u);
            ASSERT_EQ(p.size(), c.sizes[index]) << "datagram " << index;
            EXPECT_EQ(p.data()[0], static_cast<std::uint8_t>(index));
            EXPECT_EQ(p.data()[p.size() - 1], static_cast<std::uint8_t>(index + p.size() - 1));
            // sources[k] belongs to packet k of the same call.
            EXPECT_EQ(sources[k], Loopback(family, (*tx)->Port()));
          }
        }
      }
    }
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(UdpSocket, ShutdownWakesTheReceiver) {
  const std::string why = testing::InFreshNetns([&] {
    auto s = UdpSocket::Open(0);
    ASSERT_TRUE(s);
    // got starts at 1, so a result of 0 shows that Receive itself returned zero after Shutdown.
    util::Result<std::size_t> got = 1;
    std::thread reader([&] {
      PacketArena arena(4);
      std::vector<conf::Endpoint> sources(4);
      got = (*s)->Receive(arena.packets(), sources);
    });
    (*s)->Shutdown();
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

TEST(UdpSocket, PortInUseAndMark) {
  const std::string why = testing::InFreshNetns([&] {
    auto a = UdpSocket::Open(0);
    ASSERT_TRUE(a);
    // Binding a second socket to a port already in use must fail, and its message must name the
    // cause.
    auto b = UdpSocket::Open((*a)->Port());
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message().find("address already in use"), std::string::npos)
        << b.error().message();
    EXPECT_TRUE((*a)->SetMark(51820));
    std::uint32_t mark = 0;
    socklen_t len = sizeof mark;
    // Reads SO_MARK straight from the descriptor to confirm that SetMark took effect.
    ASSERT_EQ(::getsockopt((*a)->Fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 51820u);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace zorlin::wg
