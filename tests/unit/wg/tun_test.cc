// The TUN device between two namespaces of the test's own, bridged by the test:
//
//   netns A (thread a)                         netns B (thread b)
//   10.77.0.1/24 fd77::1/64                    10.77.0.2/24 fd77::2/64
//   zt0 (Tun) ---- test: Read A, Write B ----> zt0 (Tun)
//             <--- test: Read B, Write A -----
//
// Real TCP and UDP sockets talk across, so the kernel both produces the large reads that are cut
// and checks every packet of the joined writes: a wrong length, sequence number or checksum
// shows as a stalled or corrupted stream. Nothing links either namespace to the host's; both
// go away with the threads' descriptors.

#include "wg/tun.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "netns.h"
#include "util/proc.h"

namespace zorlin::wg {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread that stays in a fresh namespace until the test ends, so work can be
// handed to it there (descriptors it makes stay in that namespace wherever they are used).
class NetnsThread {
public:
  // The thread enters a fresh namespace and serves jobs in Loop there. When InFreshNetns returns,
  // because stop_ was set or the namespace could not be made, its text goes to why_ and done_
  // wakes any Do still waiting.
  NetnsThread() {
    thread_ = std::thread([this] {
      why_ = testing::InFreshNetns([this] { Loop(); });
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Setting stop_ under the lock makes Loop return at its next wake-up, so the join cannot hang on
  // an idle loop.
  ~NetnsThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  // False when the namespace could not be made; `why` says why.
  bool Do(const std::function<void()>& fn, std::string& why) {
    // Posts fn, then waits until Loop clears job_ after running it or until the thread has
    // finished. A false return means fn never ran.
    std::unique_lock lock(mu_);
    job_ = fn;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !job_ || done_; });
    why = why_;
    return !done_;
  }

private:
  // mu_ stays held while a job runs, so a job must not call Do on the same object or it would wait
  // forever for the lock.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      // Clearing job_ is the signal Do waits for, and notify_all wakes it because Do and Loop
      // share one condition variable.
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  bool done_ = false;
  std::string why_;
  std::thread thread_;
};

// A failed ip run is reported as a non-fatal test failure with the tool's output. The bool lets
// calls be chained with && so that later steps are skipped.
bool Ip(const std::vector<std::string>& args) {
  auto r = util::Run("ip", args);
  EXPECT_TRUE(r.status) << "ip " << ::testing::PrintToString(args) << ": " << r.output;
  return bool(r.status);
}

// Moves `tun`'s packets to `to` until Shutdown.
void Bridge(Tun& from, Tun& to) {
  // Up to 128 packets are read at once and written on as one batch. The loop ends when Read fails
  // or returns no packets, and write errors are ignored so one lost batch does not stop the
  // bridge.
  PacketArena arena(128);
  for (;;) {
    auto n = from.Read(arena.packets());
    if (!n || *n == 0) return;
    (void)to.Write(arena.packets().first(*n));
  }
}

int Socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }

// Any family other than AF_INET is built as IPv6. len gets the size of the concrete address type,
// as bind and connect need.
sockaddr_storage Addr(int family, const char* text, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    len = sizeof *a;
  }
  return ss;
}

// The time left is recomputed each round, so a poll that returns 0 or -1 early retries only for
// what remains. Any ready or error event counts as true.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

class TunBridge : public ::testing::TestWithParam<bool> {
protected:
  // Each side's device is created, addressed and brought up on its namespace thread so it lives in
  // that namespace. With "zt%d" the kernel picks the name, which is zt0 in both fresh namespaces.
  void SetUp() override {
    std::string why;
    for (int side = 0; side < 2; ++side) {
      bool ok = true;
      const bool ran = ns_[side].Do([&] {
        TunOptions options;
        options.offloads = GetParam();
        auto tun = Tun::Create("zt%d", 1380, options);
        // ok is set before the assertion because a failing ASSERT inside the lambda only leaves
        // the lambda; ok carries the failure out to the ASSERT after Do.
        ok = bool(tun);
        ASSERT_TRUE(tun) << tun.error().message();
        tun_[side] = std::move(*tun);
        const std::string& name = tun_[side]->Name();
        const std::string n = std::to_string(side + 1);
        ok = Ip({"addr", "add", "10.77.0." + n + "/24", "dev", name}) &&
             Ip({"addr", "add", "fd77::" + n + "/64", "dev", name, "nodad"}) &&
             Ip({"link", "set", name, "up"});
      }, why);
      // A namespace that cannot be made skips the test rather than failing it.
      if (!ran) GTEST_SKIP() << why;
      ASSERT_TRUE(ok);
    }
    // The bridges start only once both devices are up.
    bridges_[0] = std::thread([this] { Bridge(*tun_[0], *tun_[1]); });
    bridges_[1] = std::thread([this] { Bridge(*tun_[1], *tun_[0]); });
  }
  // Shutdown comes first so the bridge threads' blocking Reads return and the joins finish. Each
  // device is then destroyed on its own namespace thread, just as it was created there.
  void TearDown() override {
    for (auto& t : tun_) {
      if (t) t->Shutdown();
    }
    for (auto& b : bridges_) {
      if (b.joinable()) b.join();
    }
    for (int side = 0; side < 2; ++side) {
      std::string why;
      ns_[side].Do([&] { tun_[side].reset(); }, why);
    }
  }

  // A socket made in side's namespace.
  int SocketIn(int side, int family, int type) {
    // Returns -1 if the job did not run or socket failed.
    int fd = -1;
    std::string why;
    ns_[side].Do([&] { fd = Socket(family, type); }, why);
    return fd;
  }

  NetnsThread ns_[2];
  std::unique_ptr<Tun> tun_[2];
  std::thread bridges_[2];
};

// The MTU is read with SIOCGIFMTU from a socket in namespace A, where zt0 exists.
TEST_P(TunBridge, NameMtuAndOffloads) {
  EXPECT_EQ(tun_[0]->Name(), "zt0");
  EXPECT_EQ(tun_[0]->offloading(), GetParam());
  int mtu = 0;
  std::string why;
  ns_[0].Do([&] {
    const int s = Socket(AF_INET, SOCK_DGRAM);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "zt0");
    if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) mtu = ifr.ifr_mtu;
    ::close(s);
  }, why);
  EXPECT_EQ(mtu, 1380);
}

TEST_P(TunBridge, TcpStreamsCrossIntactBothWaysAndFamilies) {
  // 8 << 20 is 8388608 bytes each way, which is over 6000 packets at an MTU of 1380.
  constexpr std::size_t kBytes = 8 << 20;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "v4" : "v6");
    const char* server = family == AF_INET ? "10.77.0.2" : "fd77::2";
    const int lfd = SocketIn(1, family, SOCK_STREAM);
    socklen_t len;
    // Port 0 lets the kernel choose a port, and getsockname then writes the chosen port back into
    // addr for connect.
    auto addr = Addr(family, server, 0, len);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int cfd = SocketIn(0, family, SOCK_STREAM);
    // The 20 s timeouts turn a stalled stream into a failed send or recv. The pumps then end and
    // the byte counts show the shortfall instead of the test hanging.
    const timeval tv{20, 0};
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ASSERT_TRUE(WaitFd(lfd, POLLIN, std::chrono::steady_clock::now() + 20s));
    const int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sfd, 0);
    ::setsockopt(sfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(sfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Each side sends the pattern and checks the other's, at once.
    const auto pump = [](int fd, std::size_t& received, bool& intact) {
      std::thread sender([fd] {
        std::vector<std::uint8_t> buf(1 << 16);
        for (std::size_t sent = 0; sent < kBytes;) {
          const std::size_t n = std::min(buf.size(), kBytes - sent);
          // The buffer is refilled from sent each round, so after a short send the next chunk
          // starts at the right offset.
          for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((sent + i) * 31 / 7);
          const ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += static_cast<std::size_t>(w);
        }
      });
      std::vector<std::uint8_t> buf(1 << 16);
      intact = true;
      while (received < kBytes) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
          // A mismatch is recorded but reading goes on, so the count still shows how much arrived.
          if (buf[static_cast<std::size_t>(i)] != static_cast<std::uint8_t>((received + static_cast<std::size_t>(i)) * 31 / 7)) intact = false;
        }
        received += static_cast<std::size_t>(r);
      }
      sender.join();
    };
    std::size_t gotC = 0, gotS = 0;
    bool okC = false, okS = false;
    // Both pumps must run at once. Run one after the other, the client's receiver would wait 20 s
    // for data whose sender on the server side had not yet started.
    std::thread other([&] { pump(sfd, gotS, okS); });
    pump(cfd, gotC, okC);
    other.join();
    EXPECT_EQ(gotC, kBytes);
    EXPECT_EQ(gotS, kBytes);
    EXPECT_TRUE(okC && okS);
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
  }
}

TEST_P(TunBridge, UdpDatagramsCross) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "v4" : "v6");
    const int rx = SocketIn(1, family, SOCK_DGRAM);
    const int tx = SocketIn(0, family, SOCK_DGRAM);
    socklen_t len;
    auto addr = Addr(family, family == AF_INET ? "10.77.0.2" : "fd77::2", 0, len);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // 1200 bytes plus UDP and IP headers comes to 1228 for IPv4 and 1248 for IPv6. Both fit the
    // 1380 MTU, so nothing is fragmented.
    const std::string message(1200, 'u');
    // The first may wait on neighbour discovery; resend until one arrives.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(::sendto(tx, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&addr), len),
                static_cast<ssize_t>(message.size()));
      // Each send waits up to 200 ms for arrival, which allows about 50 tries within the 10 s.
      if (WaitFd(rx, POLLIN, std::chrono::steady_clock::now() + 200ms)) {
        char buf[2000];
        // Only the length of the datagram is checked.
        EXPECT_EQ(::recv(rx, buf, sizeof buf, 0), static_cast<ssize_t>(message.size()));
        got = true;
      }
    }
    EXPECT_TRUE(got);
    ::close(rx);
    ::close(tx);
  }
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunBridge, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "On" : "Off"; });

// A missing clone path makes Create fail with the open error. A 20-character name exceeds Linux's
// interface name limit of 15 characters, so that Create fails too.
TEST(Tun, CreationFailsCleanly) {
  TunOptions options;
  options.clonePath = "/nonexistent/tun";
  auto tun = Tun::Create("zt0", 1380, options);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().message(), "open /nonexistent/tun: no such file or directory");
  EXPECT_FALSE(Tun::Create(std::string(20, 'x'), 1380));
}

}  // namespace
}  // namespace zorlin::wg
