// The proxy on 127.0.0.53 (a port the kernel picks), the stand-in upstream on 127.0.0.54, and
// Debian's dig or raw sockets as the requester:
//
//   dig / raw socket --UDP|TCP--> 127.0.0.53:P (proxy) --same--> 127.0.0.54:Q (responder)

#include "dnsproxy/dns_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnsproxy/proxy_setup.h"
#include "testing/log_capture.h"
#include "upstream_responder.h"
#include "util/proc.h"

namespace zorlin::dnsproxy {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::UpstreamResponder;
using Clock = std::chrono::steady_clock;

constexpr const char* kProxyIP = "127.0.0.53";
constexpr const char* kUpstreamIP = "127.0.0.54";

// A test holds at any speed: where it needs a limit to pass, the limit is short (the test sees it
// pass in a fraction of a second) and nothing it needs answered meets it; where it needs an
// answer, the answer wait outlasts the test. Deadlines on the requester's side only keep a broken
// proxy from hanging the run.
constexpr auto kShortAnswerWait = 400ms;
const Client kShortClient{kShortAnswerWait};
const Client kPatientClient{std::chrono::minutes(10)};
// What only a broken proxy keeps the requester waiting for.
constexpr auto kBrokenAfter = 60s;
constexpr Timings kShortTimings{
    .tcpIdle = 400ms, .tcpRead = 200ms, .tcpWrite = 300ms, .refusedReport = 1s, .acceptRetry = 10ms};

// The proxy logs every message it forwards, several lines each: thousands of them under load.
// A test's output is what explains its failure, so they go to a file that is thrown away; the
// tests that look at the log capture it themselves.
class QuietLog : public ::testing::Environment {
public:
  void SetUp() override { capture_.emplace(); }
  void TearDown() override { capture_.reset(); }

private:
  std::optional<zorlin::testing::LogCapture> capture_;
};
[[maybe_unused]] const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

// ---- requester helpers ----

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

private:
  int fd_;
};

sockaddr_in Addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::vector<std::uint8_t> Query(std::uint16_t id, const std::vector<std::string>& names,
                                int opcode = 0, bool response = false) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id & 0xFF),
                                 static_cast<std::uint8_t>((response ? 0x80 : 0) | opcode << 3 | 1),
                                 0x10,  // CD
                                 0,
                                 static_cast<std::uint8_t>(names.size()),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  for (const auto& name : names) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      m.push_back(static_cast<std::uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
  }
  return m;
}

// Waits for `fd` to become readable until the deadline.
bool Readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (n > 0) return true;
  }
}

Fd UdpSocketTo(const std::string& ip, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto a = Addr(ip, port);
  ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

std::optional<std::vector<std::uint8_t>> UdpAsk(std::uint16_t port,
                                                const std::vector<std::uint8_t>& m,
                                                std::chrono::milliseconds wait = kBrokenAfter) {
  Fd fd = UdpSocketTo(kProxyIP, port);
  if (::send(fd.get(), m.data(), m.size(), 0) != static_cast<ssize_t>(m.size()))
    return std::nullopt;
  if (!Readable(fd.get(), Clock::now() + wait)) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Sends `ignored`, then `follow` from the same socket, and returns the first reply. The proxy
// reads one socket's datagrams in order, so a reply to `ignored` would come first: the first
// reply answering `follow` shows without a wait that `ignored` got none.
std::optional<std::vector<std::uint8_t>> FirstReplyAfter(std::uint16_t port,
                                                         const std::vector<std::uint8_t>& ignored,
                                                         const std::vector<std::uint8_t>& follow) {
  Fd fd = UdpSocketTo(kProxyIP, port);
  if (::send(fd.get(), ignored.data(), ignored.size(), 0) != static_cast<ssize_t>(ignored.size()) ||
      ::send(fd.get(), follow.data(), follow.size(), 0) != static_cast<ssize_t>(follow.size())) {
    return std::nullopt;
  }
  if (!Readable(fd.get(), Clock::now() + kBrokenAfter)) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Fd TcpConnect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto a = Addr(kProxyIP, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& m) {
  std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(m.size() >> 8),
                                 static_cast<std::uint8_t>(m.size() & 0xFF)};
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

// Reads exactly n bytes; none when the peer closed or the deadline passed.
std::optional<std::vector<std::uint8_t>> ReadN(int fd, std::size_t n, Clock::time_point deadline) {
  std::vector<std::uint8_t> b(n);
  std::size_t off = 0;
  while (off < n) {
    if (!Readable(fd, deadline)) return std::nullopt;
    const ssize_t got = ::recv(fd, b.data() + off, n - off, 0);
    if (got <= 0) return std::nullopt;
    off += static_cast<std::size_t>(got);
  }
  return b;
}

std::optional<std::vector<std::uint8_t>> ReadFramed(int fd, Clock::time_point deadline) {
  auto len = ReadN(fd, 2, deadline);
  if (!len) return std::nullopt;
  return ReadN(fd, static_cast<std::size_t>((*len)[0] << 8 | (*len)[1]), deadline);
}

// Whether the peer closed the connection before the deadline.
bool ClosedByPeer(int fd, Clock::time_point deadline) {
  while (Readable(fd, deadline)) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::uint16_t IdOf(const std::vector<std::uint8_t>& m) {
  return static_cast<std::uint16_t>(m[0] << 8 | m[1]);
}
int RcodeOf(const std::vector<std::uint8_t>& m) { return m[3] & 0x0F; }
int OpcodeOf(const std::vector<std::uint8_t>& m) { return (m[2] >> 3) & 0x0F; }
bool IsResponse(const std::vector<std::uint8_t>& m) { return (m[2] & 0x80) != 0; }
// The address of the responder's late copies, as it stands in an answer.
constexpr std::uint8_t kCopyAddress[] = {192, 0, 2, 99};

struct DigAnswer {
  std::string output;
  std::string status;
  int id = -1;
};

DigAnswer Dig(std::uint16_t port, const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      std::string("@") + kProxyIP, "-p", std::to_string(port), name, "A", "+tries=1", "+time=30"};
  args.insert(args.end(), extra.begin(), extra.end());
  DigAnswer a;
  a.output = util::Run("/usr/bin/dig", args, 60s).output;
  if (const auto at = a.output.find("status: "); at != std::string::npos) {
    const auto comma = a.output.find(',', at);
    a.status = a.output.substr(at + 8, comma - at - 8);
    if (const auto id = a.output.find("id: ", comma); id != std::string::npos) {
      a.id = std::atoi(a.output.c_str() + id + 4);
    }
  }
  return a;
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A proxy on its own thread, stopped and joined however the test ends.
class TestProxy {
public:
  explicit TestProxy(const std::string& upstream, std::uint16_t port = 0,
                     const std::string& ip = kProxyIP, Client client = kPatientClient,
                     Timings timings = {}) {
    auto [c, s] = WithCancel();
    stop_ = s;
    proxy_ = std::make_shared<DnsProxy>(client, c, ip + ":" + std::to_string(port), upstream,
                                        timings);
    thread_ = std::thread([p = proxy_] { p->Start(); });
    port_ = proxy_->WaitListening(kBrokenAfter).value_or(0);
  }
  TestProxy(const std::string& upstream, Client client, Timings timings = {})
      : TestProxy(upstream, 0, kProxyIP, client, timings) {}
  ~TestProxy() { Stop(); }

  // Returns whether the sockets were released within the wait.
  bool Stop() {
    if (!thread_.joinable()) return true;
    stop_();
    const bool released = proxy_->WaitReleased(kBrokenAfter);
    thread_.join();
    return released;
  }
  std::uint16_t Port() const { return port_; }
  DnsProxy& Proxy() { return *proxy_; }

private:
  std::function<void()> stop_;
  std::shared_ptr<DnsProxy> proxy_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// ---- forwarding ----

TEST(DnsProxy, ForwardsOverUdpKeepingTheIdentifier) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  ASSERT_NE(proxy.Port(), 0);
  const auto a = Dig(proxy.Port(), "www.example.com");
  EXPECT_EQ(a.status, "NOERROR") << a.output;
  EXPECT_NE(a.output.find("192.0.2.1"), std::string::npos) << a.output;
  ASSERT_EQ(up.Received(), 1u);
  EXPECT_EQ(up.Ids()[0], a.id);
}

TEST(DnsProxy, ForwardsTcpQueriesOverTcp) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  const auto a = Dig(proxy.Port(), "tcp.example.com", {"+tcp"});
  EXPECT_EQ(a.status, "NOERROR") << a.output;
  EXPECT_NE(a.output.find("192.0.2.1"), std::string::npos) << a.output;
  EXPECT_NE(a.output.find("(TCP)"), std::string::npos) << a.output;
  ASSERT_EQ(up.Received(), 1u);
  EXPECT_EQ(up.ReceivedOverTcp(), 1u);
  EXPECT_EQ(up.Ids()[0], a.id);
}

TEST(DnsProxy, LargeAnswerDeliveredWhenEdnsOffersRoom) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLarge);
  TestProxy proxy(up.Address());
  for (std::vector<std::string> transport : {std::vector<std::string>{}, {"+tcp"}}) {
    transport.push_back("+bufsize=4096");
    const auto a = Dig(proxy.Port(), "big.example.com", transport);
    EXPECT_EQ(a.status, "NOERROR") << a.output;
    EXPECT_NE(a.output.find("ANSWER: 12,"), std::string::npos) << a.output;
    const auto at = a.output.find("rcvd: ");
    ASSERT_NE(at, std::string::npos) << a.output;
    EXPECT_GT(std::atoi(a.output.c_str() + at + 6), 2900);
  }
}

bool Truncated(const DigAnswer& a) {
  const auto flags = a.output.find(";; flags:");
  return flags != std::string::npos &&
         a.output.substr(flags, a.output.find(';', flags + 3) - flags).find(" tc") !=
             std::string::npos;
}

// An answer larger than the requester offered comes back truncated, whether the name server
// sent it whole regardless, cut it, or set TC itself; the requester then asks over TCP, and
// the proxy asks the name server over TCP, where the whole answer fits.
TEST(DnsProxy, LargeAnswerBeyondTheOfferComesBackTruncatedAndWholeOverTcp) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  for (Behaviour b : {Behaviour::kLarge, Behaviour::kLargeTruncated, Behaviour::kLargeCut}) {
    up.Set(b);
    for (const char* offer : {"+bufsize=512", "+noedns"}) {
      SCOPED_TRACE(std::string("behaviour ") + std::to_string(static_cast<int>(b)) + ", " + offer);
      const auto cut = Dig(proxy.Port(), "big.example.com", {offer, "+ignore"});
      EXPECT_EQ(cut.status, "NOERROR") << cut.output;
      EXPECT_TRUE(Truncated(cut)) << cut.output;
      EXPECT_NE(cut.output.find("QUERY: 1, ANSWER: 0,"), std::string::npos) << cut.output;

      const std::size_t tcp_before = up.ReceivedOverTcp();
      const auto retried = Dig(proxy.Port(), "big.example.com", {offer});
      EXPECT_EQ(retried.status, "NOERROR") << retried.output;
      EXPECT_NE(retried.output.find("ANSWER: 12,"), std::string::npos) << retried.output;
      EXPECT_EQ(up.ReceivedOverTcp(), tcp_before + 1);

      const auto tcp = Dig(proxy.Port(), "big.example.com", {offer, "+tcp"});
      EXPECT_EQ(tcp.status, "NOERROR") << tcp.output;
      EXPECT_FALSE(Truncated(tcp)) << tcp.output;
      EXPECT_NE(tcp.output.find("ANSWER: 12,"), std::string::npos) << tcp.output;
    }
  }
}

TEST(DnsProxy, SilentOrClosedUpstreamOverTcpIsAServerFailure) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kSilent);
  TestProxy proxy(up.Address(), kShortClient);
  EXPECT_EQ(Dig(proxy.Port(), "quiet.example.com", {"+tcp"}).status, "SERVFAIL");
  std::uint16_t closedPort;
  {
    UpstreamResponder gone(kUpstreamIP);
    closedPort = gone.Port();
  }
  TestProxy refused(std::string(kUpstreamIP) + ":" + std::to_string(closedPort));
  EXPECT_EQ(Dig(refused.Port(), "nobody.example.com", {"+tcp"}).status, "SERVFAIL");
}

TEST(DnsProxy, SilentUpstreamGivesServerFailureAfterTheAnswerWait) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kSilent);
  TestProxy proxy(up.Address(), kShortClient);
  const auto t0 = Clock::now();
  const auto a = Dig(proxy.Port(), "quiet.example.com");
  const auto took = Clock::now() - t0;
  EXPECT_EQ(a.status, "SERVFAIL") << a.output;
  ASSERT_EQ(up.Received(), 1u);
  EXPECT_EQ(up.Ids()[0], a.id);
  EXPECT_NE(a.output.find(";quiet.example.com.\t\tIN\tA"), std::string::npos) << a.output;
  EXPECT_NE(a.output.find("QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"), std::string::npos)
      << a.output;
  // The proxy waited out its answer limit rather than failing early.
  EXPECT_GE(took, kShortAnswerWait);
  std::printf(
      "silent upstream answered after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(DnsProxy, FailureReplyKeepsIdOpcodeFlagsAndFirstQuestion) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kSilent);
  TestProxy proxy(up.Address(), kShortClient);
  const auto r = UdpAsk(proxy.Port(), Query(0xBEEF, {"a.example.org"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(IdOf(*r), 0xBEEF);
  EXPECT_TRUE(IsResponse(*r));
  EXPECT_EQ(RcodeOf(*r), 2);
  EXPECT_EQ((*r)[2] & 0x01, 1);     // RD
  EXPECT_EQ((*r)[3] & 0x10, 0x10);  // CD
  auto m = Message::Parse(*r);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->QuestionCount(), 1u);
  EXPECT_EQ(m->QuestionText(0), "a.example.org.\tIN\tA");
}

TEST(DnsProxy, AnswersWithAnotherIdentifierAreSkipped) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kWrongIdThenRight);
  TestProxy proxy(up.Address());
  const auto a = Dig(proxy.Port(), "decoy.example.com");
  EXPECT_EQ(a.status, "NOERROR") << a.output;
  EXPECT_NE(a.output.find("192.0.2.1"), std::string::npos) << a.output;
  EXPECT_EQ(a.output.find("192.0.2.99"), std::string::npos) << a.output;

  up.Set(Behaviour::kWrongId);
  TestProxy waiting(up.Address(), kShortClient);
  const auto b = Dig(waiting.Port(), "decoy.example.com");
  EXPECT_EQ(b.status, "SERVFAIL") << b.output;
}

// Upstream sockets serve one exchange at a time and are then kept for later ones.
TEST(DnsProxy, UpstreamSocketsAreReusedOneExchangeAtATime) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  for (std::uint16_t id = 100; id < 120; ++id) {
    const auto r = UdpAsk(proxy.Port(), Query(id, {"reuse.example.com"}));
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(IdOf(*r), id);
    EXPECT_EQ(RcodeOf(*r), 0);
  }
  const auto ports = up.Ports();
  ASSERT_EQ(ports.size(), 20u);
  std::vector<std::uint16_t> distinct = ports;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_LT(distinct.size(), ports.size());
}

// An upstream that answers twice leaves the second copy waiting on a socket that is reused; a
// later query with the same identifier must get its own answer, not that copy.
TEST(DnsProxy, LateCopyOfAnEarlierAnswerIsNotTakenOnAReusedSocket) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kTwice, 50ms);
  TestProxy proxy(up.Address());
  const auto first = UdpAsk(proxy.Port(), Query(4242, {"twice.example.com"}));
  ASSERT_TRUE(first);
  EXPECT_EQ(RcodeOf(*first), 0);
  // Once sent, the copy (192.0.2.99) is queued on the socket of the first exchange: loopback
  // delivers a datagram within the send call.
  const auto copied = Clock::now() + kBrokenAfter;
  while (up.SentOverUdp() < 2 && Clock::now() < copied) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(up.SentOverUdp(), 2u);

  // The name server's own answer this time does not parse: SERVFAIL at once, where the copy
  // waiting on a reused socket would have passed for a good answer.
  up.Set(Behaviour::kGarbage);
  const auto again = UdpAsk(proxy.Port(), Query(4242, {"twice.example.com"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(IdOf(*again), 4242);
  EXPECT_EQ(RcodeOf(*again), 2) << "the stale copy was taken as the answer";

  // Other identifiers still go over the kept sockets and are answered, the one that holds the
  // copy among them: a socket never serves an identifier twice, so the second 4243 goes there.
  up.Set(Behaviour::kAnswer);
  for (int i = 0; i < 2; ++i) {
    const auto other = UdpAsk(proxy.Port(), Query(4243, {"twice.example.com"}));
    ASSERT_TRUE(other);
    EXPECT_EQ(RcodeOf(*other), 0);
    EXPECT_EQ(std::search(other->begin(), other->end(), std::begin(kCopyAddress),
                          std::end(kCopyAddress)),
              other->end())
        << "the stale copy was taken as the answer";
  }
  const auto ports = up.Ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_NE(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[1]);
  EXPECT_EQ(ports[3], ports[0]);
}

// A socket whose exchange ended without its answer is never used again: the answer may still come.
TEST(DnsProxy, SocketOfAFailedExchangeIsNotReused) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kHold);
  TestProxy proxy(up.Address(), kShortClient);
  const auto late = UdpAsk(proxy.Port(), Query(777, {"late.example.com"}));
  ASSERT_TRUE(late);
  EXPECT_EQ(RcodeOf(*late), 2);
  up.Release();
  up.Set(Behaviour::kAnswer);
  // Whether its answer beats the short wait does not matter here, only where the query went.
  const auto next = UdpAsk(proxy.Port(), Query(778, {"late.example.com"}));
  ASSERT_TRUE(next);
  EXPECT_EQ(IdOf(*next), 778);
  const auto ports = up.Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[1], ports[0]);
}

// Many datagrams arriving together are read in batches; each still gets its own answer.
TEST(DnsProxy, BurstOfUdpQueriesAllAnswered) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  Fd fd = UdpSocketTo(kProxyIP, proxy.Port());
  constexpr std::uint16_t kCount = 200;  // within the bound on exchanges in flight
  for (std::uint16_t id = 1; id <= kCount; ++id) {
    const auto q = Query(id, {"burst.example.com"});
    ASSERT_EQ(::send(fd.get(), q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  }
  std::vector<bool> seen(kCount + 1, false);
  std::size_t got = 0;
  const auto deadline = Clock::now() + kBrokenAfter;
  std::vector<std::uint8_t> buf(4096);
  while (got < kCount && Readable(fd.get(), deadline)) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 12) continue;
    const std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kCount);
    EXPECT_FALSE(seen[id]) << id;
    seen[id] = true;
    EXPECT_EQ(buf[3] & 0x0F, 0) << id;
    ++got;
  }
  EXPECT_EQ(got, kCount);
}

// The same late name server through a proxy that waits long enough and one that does not.
TEST(DnsProxy, LateAnswerWithinTheLimitIsForwardedAndBeyondItFails) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLate, 2 * kShortAnswerWait);
  TestProxy patient(up.Address());
  EXPECT_EQ(Dig(patient.Port(), "late.example.com").status, "NOERROR");
  // Beyond the limit at any speed: the answer comes only when the test lets it.
  up.Set(Behaviour::kHold);
  TestProxy hasty(up.Address(), kShortClient);
  EXPECT_EQ(Dig(hasty.Port(), "later.example.com").status, "SERVFAIL");
  up.Release();
}

TEST(DnsProxy, GarbageAnswerIsAServerFailure) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kGarbage);
  TestProxy proxy(up.Address());
  EXPECT_EQ(Dig(proxy.Port(), "junk.example.com").status, "SERVFAIL");
  EXPECT_EQ(Dig(proxy.Port(), "junk.example.com", {"+tcp"}).status, "SERVFAIL");
}

TEST(DnsProxy, UnreachableUpstreamIsAServerFailure) {
  std::uint16_t closedPort;
  {
    UpstreamResponder gone(kUpstreamIP);
    closedPort = gone.Port();
  }
  TestProxy proxy(std::string(kUpstreamIP) + ":" + std::to_string(closedPort));
  EXPECT_EQ(Dig(proxy.Port(), "nobody.example.com").status, "SERVFAIL");
}

// ---- the acceptance test ----

TEST(DnsProxy, TwoQuestionsAreAFormatErrorAndNeverForwarded) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  const auto q = Query(0x1234, {"one.example.com", "two.example.com"});
  const auto r = UdpAsk(proxy.Port(), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(IdOf(*r), 0x1234);
  EXPECT_TRUE(IsResponse(*r));
  EXPECT_EQ(RcodeOf(*r), 1);

  Fd tcp = TcpConnect(proxy.Port());
  ASSERT_TRUE(SendAll(tcp.get(), Framed(q)));
  const auto t = ReadFramed(tcp.get(), Clock::now() + kBrokenAfter);
  ASSERT_TRUE(t);
  EXPECT_EQ(RcodeOf(*t), 1);
  EXPECT_EQ(up.Received(), 0u);
}

TEST(DnsProxy, RecordCountsBeyondTheLimitsAreFormatErrors) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  auto q = Query(7, {"x.example.com"});
  for (auto [at, count] : {std::pair{5, 0}, {7, 2}, {9, 2}, {11, 3}}) {
    auto bad = q;
    bad[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(count);
    const auto r = UdpAsk(proxy.Port(), bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(RcodeOf(*r), 1) << "count byte " << at;
  }
  EXPECT_EQ(up.Received(), 0u);
}

TEST(DnsProxy, OtherOpcodesAreNotImplementedAndNotifyIsForwarded) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  for (int opcode : {1, 2, 5, 15}) {
    const auto r = UdpAsk(proxy.Port(), Query(99, {"x.example.com"}, opcode));
    ASSERT_TRUE(r);
    EXPECT_EQ(RcodeOf(*r), 4) << "opcode " << opcode;
    EXPECT_EQ(OpcodeOf(*r), opcode);
    EXPECT_EQ(IdOf(*r), 99);
  }
  EXPECT_EQ(up.Received(), 0u);

  const auto d = Dig(proxy.Port(), "example.com", {"+opcode=status"});
  EXPECT_EQ(d.status, "NOTIMP") << d.output;

  const auto n = UdpAsk(proxy.Port(), Query(100, {"example.com"}, 4));
  ASSERT_TRUE(n);
  EXPECT_EQ(RcodeOf(*n), 0);
  ASSERT_EQ(up.Opcodes().size(), 1u);
  EXPECT_EQ(up.Opcodes()[0], 4);
}

TEST(DnsProxy, ResponsesAreIgnored) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  const auto r =
      FirstReplyAfter(proxy.Port(), Query(5, {"x.example.com"}, 0, true), Query(6, {"x.example.com"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(IdOf(*r), 6);
  EXPECT_EQ(up.Ids(), std::vector<std::uint16_t>{6});
}

// ---- bad input ----

TEST(DnsProxy, BadInputHurtsNoOtherClient) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kAnswer);
  TestProxy proxy(up.Address(), 0, kProxyIP, kPatientClient, kShortTimings);

  // Datagrams too short for a header are dropped; ones that do not parse get a format error.
  auto r = FirstReplyAfter(proxy.Port(), {1, 2, 3}, Query(7, {"short.example.com"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(IdOf(*r), 7);
  auto cut = Query(8, {"cut.example.com"});
  cut.resize(cut.size() - 3);
  r = UdpAsk(proxy.Port(), cut);
  ASSERT_TRUE(r);
  EXPECT_EQ(RcodeOf(*r), 1);
  // A question name that points at itself.
  std::vector<std::uint8_t> loop = {0, 9, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  r = UdpAsk(proxy.Port(), loop);
  ASSERT_TRUE(r);
  EXPECT_EQ(RcodeOf(*r), 1);
  // More than the 512 bytes a UDP request may have is cut there and so does not parse.
  auto big = Query(10, {std::string(60, 'a') + "." + std::string(60, 'b') + ".example.com"});
  big[11] = 1;  // one additional record, padded beyond 512 bytes
  big.insert(big.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0x02, 0x58});
  big.insert(big.end(), 600, 0);
  r = UdpAsk(proxy.Port(), big);
  ASSERT_TRUE(r);
  EXPECT_EQ(RcodeOf(*r), 1);

  // A TCP client that sends a length and stalls, one with length 0, one that promises 65535
  // bytes and stops: the others are still served, and the bad ones are let go.
  Fd stalled = TcpConnect(proxy.Port());
  ASSERT_TRUE(SendAll(stalled.get(), {0, 40}));
  Fd zero = TcpConnect(proxy.Port());
  ASSERT_TRUE(SendAll(zero.get(), {0, 0}));
  Fd huge = TcpConnect(proxy.Port());
  ASSERT_TRUE(SendAll(huge.get(), {0xFF, 0xFF, 1, 2, 3}));

  EXPECT_EQ(Dig(proxy.Port(), "ok.example.com").status, "NOERROR");
  EXPECT_EQ(Dig(proxy.Port(), "ok.example.com", {"+tcp"}).status, "NOERROR");

  EXPECT_TRUE(ClosedByPeer(zero.get(), Clock::now() + kBrokenAfter));
  EXPECT_TRUE(ClosedByPeer(stalled.get(), Clock::now() + kBrokenAfter));
  EXPECT_TRUE(ClosedByPeer(huge.get(), Clock::now() + kBrokenAfter));
}

TEST(DnsProxy, SeveralQueriesOnOneTcpConnection) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLate, 100ms);
  TestProxy proxy(up.Address());
  Fd c = TcpConnect(proxy.Port());
  std::vector<std::uint8_t> all;
  for (std::uint16_t id = 1; id <= 5; ++id) {
    const auto f = Framed(Query(id, {"q" + std::to_string(id) + ".example.com"}));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(SendAll(c.get(), all));
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 5; ++i) {
    const auto r = ReadFramed(c.get(), Clock::now() + kBrokenAfter);
    ASSERT_TRUE(r);
    EXPECT_EQ(RcodeOf(*r), 0);
    ids.push_back(IdOf(*r));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
}

// More queries pipelined on one connection than it answers at once, on a name server slower
// than the read deadline: reading pauses at the bound while the answers are owed, and the pause
// is the proxy's own doing, so every answer still comes.
TEST(DnsProxy, PipelineBeyondTheBoundOnASlowUpstreamIsAnsweredInFull) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLate, 3 * kShortTimings.tcpRead);
  TestProxy proxy(up.Address(), 0, kProxyIP, kPatientClient, kShortTimings);
  Fd c = TcpConnect(proxy.Port());
  constexpr std::uint16_t kCount = 100;
  std::vector<std::uint8_t> all;
  for (std::uint16_t id = 0; id < kCount; ++id) {
    const auto f = Framed(Query(id, {"pipe" + std::to_string(id) + ".example.com"}));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(SendAll(c.get(), all));
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < kCount; ++i) {
    const auto r = ReadFramed(c.get(), Clock::now() + kBrokenAfter);
    ASSERT_TRUE(r) << "answers read before the connection ended: " << i;
    EXPECT_EQ(RcodeOf(*r), 0);
    ids.push_back(IdOf(*r));
  }
  std::sort(ids.begin(), ids.end());
  for (std::uint16_t id = 0; id < kCount; ++id) EXPECT_EQ(ids[id], id);
}

// ---- logging ----

TEST(DnsProxy, LogsRequestQuestionAndAnswer) {
  zorlin::testing::LogCapture capture;
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  EXPECT_EQ(Dig(proxy.Port(), "logged.example.com").status, "NOERROR");
  proxy.Stop();
  const std::string text = capture.Text();
  EXPECT_NE(text.find("request=;; ->>HEADER<<- opcode: QUERY, rcode: NOERROR, id: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", question len=1"), std::string::npos) << text;
  EXPECT_NE(text.find("question string=logged.example.com.\tIN\tA"), std::string::npos) << text;
  EXPECT_NE(text.find("in=;; ->>HEADER<<- opcode: QUERY, rcode: NOERROR"), std::string::npos)
      << text;
  EXPECT_NE(text.find("logged.example.com.\t60\tIN\tA\t192.0.2.1"), std::string::npos) << text;
  const auto rtt = text.find(", rtt=");
  ASSERT_NE(rtt, std::string::npos) << text;
  const auto end = text.find_first_not_of("0123456789.", rtt + 6);
  EXPECT_GT(end, rtt + 6) << text;
  EXPECT_TRUE(text.compare(end, 2, "ms") == 0 || text.compare(end, 2, "µ") == 0 ||
              text.compare(end, 1, "s") == 0)
      << text;
  EXPECT_NE(text.find("(dnsproxy.DnsProxy.handleDnsRequest:"), std::string::npos) << text;
  // The request's lines come first, then its question, then the answer, each from the handler.
  EXPECT_LT(text.find("request="), text.find("question string=")) << text;
  EXPECT_LT(text.find("question string="), text.find("in=")) << text;
  for (const char* marker : {") request=", ") question string=", ") in="}) {
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    const std::size_t line = text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(line, at - line).find("(dnsproxy.DnsProxy.handleDnsRequest:"),
              std::string::npos)
        << text.substr(line, at - line + 20);
  }
}

TEST(DnsProxy, ListenFailureIsLoggedAndStartReturns) {
  zorlin::testing::LogCapture capture;
  auto [ctx, stop] = WithCancel();
  DnsProxy proxy(Client{}, ctx, "192.0.2.7:53", "127.0.0.54:53");
  proxy.Start();  // returns by itself: neither server could listen
  const std::string text = capture.Text();
  EXPECT_NE(text.find("listen udp 192.0.2.7:53: bind: cannot assign requested address"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("listen tcp 192.0.2.7:53: bind: cannot assign requested address"),
            std::string::npos)
      << text;
}

// ---- stopping and replacing ----

TEST(DnsProxy, StopFreesThePortAtOnce) {
  UpstreamResponder up(kUpstreamIP);
  auto first = std::make_unique<TestProxy>(up.Address());
  const std::uint16_t port = first->Port();
  ASSERT_NE(port, 0);
  // While it runs the port is taken.
  {
    Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto a = Addr(kProxyIP, port);
    EXPECT_NE(::bind(u.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  EXPECT_EQ(Dig(port, "first.example.com", {"+tcp"}).status, "NOERROR");
  EXPECT_TRUE(first->Stop());
  // Right after the stop function returned: bind both sockets again.
  TestProxy second(up.Address(), port);
  ASSERT_EQ(second.Port(), port);
  EXPECT_EQ(Dig(port, "second.example.com").status, "NOERROR");
  EXPECT_EQ(Dig(port, "second.example.com", {"+tcp"}).status, "NOERROR");
}

TEST(DnsProxy, StopBeforeStartNeverBinds) {
  auto [ctx, stop] = WithCancel();
  auto proxy =
      std::make_shared<DnsProxy>(Client{}, ctx, std::string(kProxyIP) + ":0", "127.0.0.54:53");
  stop();
  EXPECT_TRUE(proxy->WaitReleased(1s));
  proxy->Start();
  EXPECT_FALSE(proxy->WaitListening(0ms));
  EXPECT_TRUE(proxy->WaitEnded(0ms));
}

// ---- the set-up for a tunnel configuration ----

class ProxySetUp : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dnsproxy-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    current_.Stop();
    std::filesystem::remove_all(dir_);
  }
  SetUpOptions Options(const std::string& text, std::uint16_t upstreamPort) {
    const auto p = dir_ / "resolv.conf";
    std::ofstream(p) << text;
    SetUpOptions o;
    o.resolvConf = p;
    o.listenPort = std::to_string(listenPort_);
    o.upstreamPort = std::to_string(upstreamPort);
    return o;
  }
  // A port free on the proxy address for both UDP and TCP right now.
  static std::uint16_t FreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto a = Addr(kProxyIP, 0);
      if (::bind(u.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) continue;
      socklen_t len = sizeof a;
      ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len);
      Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::bind(t.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        return ntohs(a.sin_port);
    }
    return 0;
  }
  std::uint16_t Listening() { return current_.dnsProxy->WaitListening(kBrokenAfter).value_or(0); }

  std::filesystem::path dir_;
  RunningProxy current_;
  std::uint16_t listenPort_ = FreePort();
};

TEST_F(ProxySetUp, ForwardsToTheFirstNameServerOnly) {
  UpstreamResponder first(kUpstreamIP);
  UpstreamResponder second("127.0.0.55", first.Port());
  auto next = ReplaceDnsProxy(
      kProxyIP, current_, Options("nameserver 127.0.0.54\nnameserver 127.0.0.55\n", first.Port()));
  ASSERT_TRUE(next) << next.error().message();
  current_ = std::move(*next);
  EXPECT_EQ(current_.dnsProxy->listenAddress(),
            std::string(kProxyIP) + ":" + std::to_string(listenPort_));
  EXPECT_EQ(current_.dnsProxy->nameServerAddress(), "127.0.0.54:" + std::to_string(first.Port()));
  ASSERT_EQ(Listening(), listenPort_);
  EXPECT_EQ(Dig(listenPort_, "first.example.com").status, "NOERROR");
  EXPECT_EQ(first.Received(), 1u);
  EXPECT_EQ(second.Received(), 0u);
}

TEST_F(ProxySetUp, TabSeparatedNameServerLineIsUsed) {
  UpstreamResponder up(kUpstreamIP);
  auto next = ReplaceDnsProxy(kProxyIP, current_,
                              Options("# comment\nnameserver\t127.0.0.54  # local\n", up.Port()));
  ASSERT_TRUE(next) << next.error().message();
  current_ = std::move(*next);
  ASSERT_EQ(Listening(), listenPort_);
  EXPECT_EQ(Dig(listenPort_, "tab.example.com").status, "NOERROR");
  EXPECT_EQ(up.Received(), 1u);
}

TEST_F(ProxySetUp, ReplacingStopsTheOldProxyBeforeTheNewOneBinds) {
  UpstreamResponder up(kUpstreamIP);
  auto options = Options("nameserver 127.0.0.54\n", up.Port());
  auto next = ReplaceDnsProxy(kProxyIP, current_, options);
  ASSERT_TRUE(next);
  current_ = std::move(*next);
  ASSERT_EQ(Listening(), listenPort_);
  auto* old = current_.dnsProxy.get();
  auto oldProxy = current_.dnsProxy;

  next = ReplaceDnsProxy(kProxyIP, current_, options);
  ASSERT_TRUE(next);
  EXPECT_FALSE(current_);  // the old record was cleared
  EXPECT_TRUE(oldProxy->WaitEnded(0ms));
  current_ = std::move(*next);
  EXPECT_NE(current_.dnsProxy.get(), old);
  ASSERT_EQ(Listening(), listenPort_);  // the new one could bind the same port
  EXPECT_EQ(Dig(listenPort_, "again.example.com").status, "NOERROR");
  EXPECT_EQ(Dig(listenPort_, "again.example.com", {"+tcp"}).status, "NOERROR");
}

TEST_F(ProxySetUp, FailuresLeaveTheRunningProxyAlone) {
  UpstreamResponder up(kUpstreamIP);
  auto next = ReplaceDnsProxy(kProxyIP, current_, Options("nameserver 127.0.0.54\n", up.Port()));
  ASSERT_TRUE(next);
  current_ = std::move(*next);
  ASSERT_EQ(Listening(), listenPort_);
  auto* running = current_.dnsProxy.get();

  auto r = ReplaceDnsProxy(std::nullopt, current_, Options("nameserver 127.0.0.54\n", up.Port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty connector config");

  r = ReplaceDnsProxy(kProxyIP, current_, Options("# nameserver 127.0.0.54\n\n", up.Port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no DNS servers found");

  auto missing = Options("", up.Port());
  missing.resolvConf = dir_ / "absent";
  r = ReplaceDnsProxy(kProxyIP, current_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + (dir_ / "absent").string() + ": no such file or directory");

  EXPECT_EQ(current_.dnsProxy.get(), running);
  EXPECT_EQ(Dig(listenPort_, "still.example.com").status, "NOERROR");
}

// ---- load ----

// Sends one query per socket, all before any answer is read, and collects the answers. Sending
// goes in steps of 100 that wait until the proxy has dealt with them, so that no datagram is
// lost to a full socket buffer on the way.
std::vector<std::optional<std::vector<std::uint8_t>>> Burst(std::uint16_t port, int count,
                                                            Clock::time_point deadline,
                                                            const UpstreamResponder& up,
                                                            std::function<void()> meanwhile) {
  std::vector<Fd> socks;
  socks.reserve(static_cast<std::size_t>(count));
  const std::size_t seen = up.Received();
  for (int i = 0; i < count; ++i) {
    socks.push_back(UdpSocketTo(kProxyIP, port));
    const auto q = Query(static_cast<std::uint16_t>(i), {"n" + std::to_string(i) + ".example.com"});
    ::send(socks.back().get(), q.data(), q.size(), 0);
    if ((i + 1) % 100 == 0 || i + 1 == count) {
      // Each query sent so far has reached the upstream or been answered at once (beyond the
      // proxy's bound on exchanges).
      std::vector<pollfd> sent(static_cast<std::size_t>(i + 1));
      while (Clock::now() < deadline) {
        for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = {socks[k].get(), POLLIN, 0};
        const int answered = std::max(::poll(sent.data(), sent.size(), 0), 0);
        if (up.Received() - seen + static_cast<std::size_t>(answered) >=
            static_cast<std::size_t>(i + 1)) {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  meanwhile();
  std::vector<std::optional<std::vector<std::uint8_t>>> answers(static_cast<std::size_t>(count));
  int left = count;
  std::vector<pollfd> fds(static_cast<std::size_t>(count));
  while (left > 0 && Clock::now() < deadline) {
    for (int i = 0; i < count; ++i)
      fds[static_cast<std::size_t>(i)] = {
          answers[static_cast<std::size_t>(i)] ? -1 : socks[static_cast<std::size_t>(i)].get(),
          POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      auto& slot = answers[static_cast<std::size_t>(i)];
      if (slot || !(fds[static_cast<std::size_t>(i)].revents & POLLIN)) continue;
      std::vector<std::uint8_t> b(4096);
      const ssize_t n = ::recv(socks[static_cast<std::size_t>(i)].get(), b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(static_cast<std::size_t>(n));
      slot = std::move(b);
      --left;
    }
  }
  return answers;
}

// The load tests wait for what the proxy guarantees, never for what it reaches in a given time.
constexpr auto kLoadDeadline = 90s;

TEST(DnsProxyLoad, ConcurrentQueriesOnASlowUpstreamUseNoMoreThreads) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLate, 300ms);
  TestProxy proxy(up.Address(), kPatientClient);
  ASSERT_EQ(Dig(proxy.Port(), "warm.example.com").status, "NOERROR");
  const int before = ThreadCount();
  int during = 0;
  const auto answers =
      Burst(proxy.Port(), 200, Clock::now() + kLoadDeadline, up, [&] { during = ThreadCount(); });
  int ok = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] && IdOf(*answers[i]) == i && RcodeOf(*answers[i]) == 0) ++ok;
  }
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(during, before);
  EXPECT_EQ(ThreadCount(), before);
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A flood while the name server holds every query: exactly the bound on exchanges in flight
// reaches it, every query beyond the bound gets SERVFAIL at once and is reported (one log line
// per report period at most), the proxy's descriptors stay within the bound, and the held queries
// get their answers once the name server gives them.
TEST(DnsProxyLoad, ThousandsOnAStalledUpstreamAreBoundedAndAllAnswered) {
  zorlin::testing::LogCapture capture;
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kHold);
  TestProxy proxy(up.Address(), kPatientClient);
  const int fds_before = OpenDescriptors();
  int fds_during = 0;
  std::size_t reached = 0;
  constexpr int kCount = 5000;
  constexpr std::size_t kBound = 256;
  const auto t0 = Clock::now();
  const auto answers = Burst(proxy.Port(), kCount, Clock::now() + kLoadDeadline, up, [&] {
    fds_during = OpenDescriptors();
    reached = up.Received();
    up.Release();
  });
  int answered = 0, servfail = 0, wrong = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) continue;
    if (IdOf(*answers[i]) != i) {
      ++wrong;
    } else if (RcodeOf(*answers[i]) == 0) {
      ++answered;
    } else if (RcodeOf(*answers[i]) == 2) {
      ++servfail;
    } else {
      ++wrong;
    }
  }
  EXPECT_EQ(reached, kBound);
  EXPECT_EQ(up.Received(), kBound);
  EXPECT_EQ(static_cast<std::size_t>(answered), kBound);
  EXPECT_EQ(static_cast<std::size_t>(servfail), kCount - kBound);
  EXPECT_EQ(wrong, 0);
  // The requesters' own sockets aside, at most one socket per exchange in flight.
  EXPECT_LE(fds_during - fds_before - kCount, static_cast<int>(kBound) + 8);
  ASSERT_TRUE(proxy.Stop());
  const auto took = Clock::now() - t0;

  const std::string text = capture.Text();
  std::uint64_t reported = 0;
  int lines = 0;
  for (std::size_t at = text.find("answered "); at != std::string::npos;
       at = text.find("answered ", at + 1)) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.find(" queries with SERVFAIL: 256 queries were already waiting for the name server") ==
        std::string::npos) {
      continue;
    }
    reported += std::strtoull(line.c_str() + 9, nullptr, 10);
    ++lines;
  }
  EXPECT_EQ(reported, kCount - kBound);
  // One line a second (the default period), and the remainder when the proxy stops.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  EXPECT_LE(lines, seconds + 2);
  EXPECT_GE(lines, 1);
}

// The process's descriptor limit, lowered for a scope and restored when it ends.
class ScopedDescriptorLimit {
public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() { Restore(); }
  void Restore() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
    ok_ = false;
  }
  bool ok() const { return ok_; }

private:
  rlimit old_{};
  bool ok_ = false;
};

// The file a descriptor of this process has open whose name ends in `suffix`, if any.
std::optional<std::filesystem::path> OpenFileEndingIn(const std::string& suffix) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().ends_with(suffix)) return target;
  }
  return std::nullopt;
}

// Out of descriptors with connections waiting: the accept loop waits between tries instead of
// spinning, logs at most once per report span however many tries fail, and accepts the waiting
// connections once descriptors are free again.
TEST(DnsProxyLoad, OutOfDescriptorsAcceptingWaitsLogsRarelyAndResumes) {
  zorlin::testing::LogCapture capture;
  UpstreamResponder up(kUpstreamIP);
  Timings timings = kShortTimings;
  // Tries every few milliseconds, reports every 200: many tries per report.
  timings.acceptRetry = 1ms;
  timings.acceptRetryMax = 4ms;
  timings.acceptReport = 200ms;
  TestProxy proxy(up.Address(), 0, kProxyIP, {}, timings);
  ASSERT_NE(proxy.Port(), 0);
  // The log file is opened at its first line; it must be open before descriptors run out, and
  // so must the test's own reader of it.
  log::Info("before the descriptors run out");
  std::optional<std::filesystem::path> log_path;
  for (const auto deadline = Clock::now() + 10s; !log_path && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
    log_path = OpenFileEndingIn("connector.log");
  }
  ASSERT_TRUE(log_path);
  const Fd log_reader(::open(log_path->c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(log_reader.get(), 0);
  auto logged = [&](const std::string& what) {
    std::string text(1 << 20, '\0');
    const ssize_t n = ::pread(log_reader.get(), text.data(), text.size(), 0);
    return n > 0 && text.substr(0, static_cast<std::size_t>(n)).find(what) != std::string::npos;
  };

  // The requesters' sockets are made first: only the proxy needs descriptors once the limit is
  // down, and it has room for a few connections only.
  constexpr int kRequesters = 40;
  constexpr int kRoom = 8;
  std::vector<Fd> requesters;
  for (int i = 0; i < kRequesters; ++i) {
    requesters.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(requesters.back().get(), 0);
  }
  const auto t0 = Clock::now();
  ScopedDescriptorLimit limit(static_cast<rlim_t>(OpenDescriptors() + kRoom));
  ASSERT_TRUE(limit.ok());
  const auto proxy_addr = Addr(kProxyIP, proxy.Port());
  for (const Fd& r : requesters) {
    // The kernel completes the handshake; the connection waits in the listen queue.
    ASSERT_EQ(::connect(r.get(), reinterpret_cast<const sockaddr*>(&proxy_addr), sizeof proxy_addr),
              0);
  }
  // The proxy fills its room and then meets the limit with connections still waiting; then it
  // is held there for several report spans.
  for (const auto deadline = Clock::now() + 20s;
       !logged("accepting DNS connections: ") && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged("accepting DNS connections: "));
  std::this_thread::sleep_for(1s);
  limit.Restore();
  const auto held = Clock::now() - t0;

  // The last requester was never accepted while the limit stood; it is served now.
  const Fd& last = requesters.back();
  ASSERT_TRUE(SendAll(last.get(), Framed(Query(77, {"after.example.com"}))));
  const auto answer = ReadFramed(last.get(), Clock::now() + 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(IdOf(*answer), 77);
  EXPECT_EQ(RcodeOf(*answer), 0);
  requesters.clear();
  ASSERT_TRUE(proxy.Stop());

  const std::string text = capture.Text();
  const int lines = zorlin::testing::LogCapture::Count(text, "accepting DNS connections: ");
  EXPECT_GE(lines, 1) << text.substr(0, 2000);
  EXPECT_LE(lines, 1 + held / timings.acceptReport) << text.substr(0, 4000);
  EXPECT_NE(text.find("accepting DNS connections: too many open files ("), std::string::npos);
}

// A client that pipelines queries and never reads its answers: once the socket buffers on the
// way are full the proxy stops reading at the pipeline bound, and closes the connection when an
// answer has waited too long to be sent.
TEST(DnsProxyLoad, PipeliningClientThatNeverReadsIsBoundedAndClosed) {
  UpstreamResponder up(kUpstreamIP);
  up.Set(Behaviour::kLarge);
  TestProxy proxy(up.Address(), 0, kProxyIP, kPatientClient, kShortTimings);
  Fd fd = TcpConnect(proxy.Port());
  ASSERT_GE(fd.get(), 0);
  const int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 4000; ++i) {
    const auto f = Framed(Query(static_cast<std::uint16_t>(i), {"pipe.example.com"}));
    all.insert(all.end(), f.begin(), f.end());
  }
  std::size_t off = 0;
  // Until the proxy lets the connection go (or takes everything, which leaves the closing to
  // the answers that cannot be sent).
  const auto send_until = Clock::now() + kBrokenAfter;
  while (off < all.size() && Clock::now() < send_until) {
    const ssize_t n = ::send(fd.get(), all.data() + off, all.size() - off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;  // the proxy has let the connection go already
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  const auto deadline = Clock::now() + kBrokenAfter;
  bool hung_up = false;
  while (!hung_up && Clock::now() < deadline) {
    pollfd p{fd.get(), POLLRDHUP, 0};
    hung_up = ::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  EXPECT_TRUE(hung_up);
}

// Connections beyond the bound take the place of those waiting longest with nothing owed; a new
// client is still answered.
TEST(DnsProxyLoad, OpenConnectionsAreBounded) {
  UpstreamResponder up(kUpstreamIP);
  TestProxy proxy(up.Address());
  const int fds_before = OpenDescriptors();
  std::vector<Fd> idle;
  constexpr int kIdle = 400;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(TcpConnect(proxy.Port()));
    ASSERT_GE(idle.back().get(), 0);
    // One byte of a length: the connection stalls inside a message.
    const std::uint8_t b = 0;
    ::send(idle.back().get(), &b, 1, MSG_NOSIGNAL);
  }
  Fd client = TcpConnect(proxy.Port());
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(SendAll(client.get(), Framed(Query(7, {"fresh.example.com"}))));
  const auto r = ReadFramed(client.get(), Clock::now() + kBrokenAfter);
  ASSERT_TRUE(r);
  EXPECT_EQ(IdOf(*r), 7);
  EXPECT_EQ(RcodeOf(*r), 0);
  EXPECT_LE(OpenDescriptors() - fds_before - (kIdle + 1), 128 + 8);
}

}  // namespace
}  // namespace zorlin::dnsproxy
