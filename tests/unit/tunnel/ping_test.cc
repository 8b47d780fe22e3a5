// The echo client and the tier ping against loopback. Tests that need a target that stays
// silent, or no route at all, run on a thread of their own inside a fresh network namespace:
//
//   test thread ── unshare(CLONE_NEWNET) ──> netns of that thread only: lo (up or down),
//                                             its own sysctls; gone when the thread ends
//
// so no packet leaves loopback and nothing outlives the test, also when it fails.

#include "tunnel/ping.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "servicetunnel/satellite.h"
#include "testing/log_capture.h"
#include "util/message_format.h"

namespace zorlin::tunnel {
namespace {

using namespace std::chrono_literals;
using servicetunnel::AccessTier;
using testing::LogCapture;

// Reads the calling thread's capability sets, as pid 0 selects it. Version 3 splits the 64
// capability bits over two 32-bit words, so `cap / 32` picks the word and `cap % 32` the bit:
// CAP_NET_RAW (13) is bit 13 of word 0. A failing capget reports the capability as missing, so the
// tests that need it are skipped.
bool HasCapability(int cap) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

// Drops `cap` from the calling thread's effective set; the rest of the process keeps it.
bool DropCapabilityOfThisThread(int cap) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective bit is cleared and capset writes back the rest unchanged. Capabilities are
  // per thread, so the caller should run this on a thread it owns.
  data[cap / 32].effective &= ~(1U << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// A short write counts as failure. The descriptor is closed on both outcomes.
bool WriteSysctl(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// Reads the current flags of lo first, so that setting IFF_UP keeps every other flag. If the read
// fails, `&&` skips the write. strncpy copies at most IFNAMSIZ - 1 bytes into the zeroed ifreq, so
// the name stays terminated.
bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// Setup for InFreshNetns: bring lo up or leave it down, then write each (path, value) in order.
// The /proc/sys/net files belong to the thread's new namespace, not to the host.
struct Netns {
  bool loopback_up = true;
  std::vector<std::pair<std::string, std::string>> sysctls{};
};

// Runs `body` on a new thread inside a fresh network namespace that dies with the thread.
// Returns why the namespace could not be set up, or "" once `body` has run.
std::string InFreshNetns(const Netns& netns, const std::function<void()>& body) {
  // The lambda captures by reference, so `why`, `netns` and `body` must outlive the thread; the
  // join before return guarantees that.
  std::string why;
  std::thread t([&] {
    // unshare moves only this new thread into the namespace, so the test thread and the rest of
    // the process keep the host network.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (netns.loopback_up && !LoopbackUp()) {
      why = "cannot bring lo up";
      return;
    }
    // The first sysctl that cannot be written stops the setup, and `body` is not run.
    for (const auto& [path, value] : netns.sysctls) {
      if (!WriteSysctl(path, value)) {
        why = "cannot write " + path;
        return;
      }
    }
    // `body` runs only after every setup step succeeded. Tests store its results in outer
    // variables and assert on them after the join, on the test thread.
    body();
  });
  t.join();
  return why;
}

// GTEST_SKIP returns from the enclosing test function, so these guards must be used directly in a
// TEST body, not inside a lambda or helper.
#define SKIP_UNLESS_RAW_SOCKETS()                                       \
  if (!HasCapability(CAP_NET_RAW)) GTEST_SKIP() << "needs CAP_NET_RAW"
#define SKIP_UNLESS_NETNS()                                               \
  if (!HasCapability(CAP_SYS_ADMIN)) GTEST_SKIP() << "needs CAP_SYS_ADMIN"
// A namespace that could not be set up skips the test instead of failing it, and shows the reason.
#define ASSERT_NETNS(why) \
  if (!(why).empty()) GTEST_SKIP() << (why)

// Every field but AllowedIPs is fixed; the parse-error tests match these exact values in the
// logged text.
AccessTier Tier(const std::string& allowed_ips) {
  return AccessTier{.SatelliteTunnelPeerID = "stp-1",
                    .AccessTierID = "at-1",
                    .WireguardPublicKey = "aGVsbG8=",
                    .Endpoint = "tier.example:51820",
                    .AllowedIPs = allowed_ips,
                    .AccessTierName = "tier one"};
}

// The message part of every log line that holds `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  // Splits at '\n' and returns the whole matching line. A trailing newline adds no empty line: for
  // "a\nb\n", `at` becomes 4 after "b", which ends the loop.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The round-trip time text of a "ping:" line, or "" when the line is not well formed.
std::string RoundTripTime(const std::string& line) {
  const std::string key = "\"round_trip_time\":\"";
  const auto from = line.find(key);
  // For `...,"round_trip_time":"53µs"}` the result is the text between the key and the closing
  // `"}`, here "53µs". A missing key or another ending gives "".
  if (from == std::string::npos || !line.ends_with("\"}")) return "";
  return line.substr(from + key.size(), line.size() - 2 - (from + key.size()));
}

// Requires exactly one "ping: " line, logged at INFO, for the first echo (icmp_seq 0) with a
// 24-byte reply. The time is only checked to have a digit and to end in "s", because its value and
// unit vary from run to run.
void ExpectOnePingLine(const std::string& log, const std::string& ip) {
  const auto lines = LinesWith(log, "ping: ");
  ASSERT_EQ(lines.size(), 1U) << log;
  EXPECT_NE(lines[0].find("[INFO]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ping: {\"ip\":\"" + ip + "\",\"bytes\":24,\"icmp_seq\":0,"),
            std::string::npos)
      << lines[0];
  const std::string rtt = RoundTripTime(lines[0]);
  EXPECT_FALSE(rtt.empty()) << lines[0];
  EXPECT_TRUE(rtt.ends_with("s")) << rtt;
  EXPECT_NE(rtt.find_first_of("0123456789"), std::string::npos) << rtt;
  // A successful ping must also leave no error line behind.
  EXPECT_EQ(LogCapture::Count(log, "[EROR]"), 0) << log;
}

// --- address of a tier ---

TEST(HostOfNetwork, AddressBeforeTheSlashInStandardForm) {
  struct Case {
    std::string network;
    std::optional<std::string> host;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1/32", "10.0.0.1"},
           {"192.168.1.7/24", "192.168.1.7"},
           {"10.0.0.0/8", "10.0.0.0"},
           {"10.0.0.1/032", "10.0.0.1"},
           {"0.0.0.0/0", "0.0.0.0"},
           {"fd00:0:0::0001/128", "fd00::1"},
           {"FD00::1/64", "fd00::1"},
           {"::ffff:10.0.0.1/128", "10.0.0.1"},
           {"10.0.0.1", std::nullopt},
           {"", std::nullopt},
           {"/32", std::nullopt},
           {"10.0.0.1/", std::nullopt},
           {"10.0.0.1/33", std::nullopt},
           {"fd00::1/129", std::nullopt},
           {"10.0.0.1/32,10.0.0.2/32", std::nullopt},
           {"10.0.0.1/32, 10.0.0.2/32", std::nullopt},
           {"10.0.0.1/ 32", std::nullopt},
           {" 10.0.0.1/32", std::nullopt},
           {"10.0.0.1/+32", std::nullopt},
           {"010.0.0.1/32", std::nullopt},
           {"10.0.1/32", std::nullopt},
           {"fe80::1%eth0/64", std::nullopt},
           {"tier.example/32", std::nullopt},
       }) {
    EXPECT_EQ(detail::HostOfNetwork(c.network), c.host) << c.network;
  }
}

// --- the echo client ---

TEST(Pinger, NewTakesNumericAddresses) {
  auto v4 = Pinger::New("127.0.0.1");
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_EQ(v4->address(), "127.0.0.1");
  auto v6 = Pinger::New("0:0::1");
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(v6->address(), "::1");
  // A zone is kept when its interface exists; the unknown interface on the last line makes
  // creation fail.
  auto zoned = Pinger::New("fe80::1%lo");
  ASSERT_TRUE(zoned.has_value()) << zoned.error().message();
  EXPECT_EQ(zoned->address(), "fe80::1%lo");
  auto mapped = Pinger::New("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_EQ(mapped->address(), "127.0.0.1");
  EXPECT_FALSE(Pinger::New("fe80::1%no-such-interface0").has_value());
}

TEST(Pinger, NewResolvesANameFromTheHostsFile) {
  SKIP_UNLESS_NETNS();
  // Should the hosts file lack the name, the resolver's query stays in the namespace.
  std::optional<util::Result<Pinger>> local;
  // With lo down in the fresh namespace, no query can reach any server, so success must come from
  // the hosts file. Either family is accepted.
  const std::string why =
      InFreshNetns({.loopback_up = false}, [&] { local = Pinger::New("localhost"); });
  ASSERT_NETNS(why);
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(local->has_value()) << (*local).error().message();
  EXPECT_TRUE((*local)->address() == "127.0.0.1" || (*local)->address() == "::1")
      << (*local)->address();
}

TEST(Pinger, NewFailsForAnUnresolvableName) {
  SKIP_UNLESS_NETNS();
  // Without any route the resolver's query cannot leave the namespace.
  std::optional<util::Result<Pinger>> made;
  const std::string why = InFreshNetns({.loopback_up = false}, [&] {
    made = Pinger::New("no-such-host.invalid");
  });
  ASSERT_NETNS(why);
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(made->has_value());
  EXPECT_TRUE(made->error().message().starts_with("lookup no-such-host.invalid: "))
      << made->error().message();
}

// A limit for runs that are to end with their replies: one that ends at it failed, whatever the
// machine's speed.
constexpr auto kReplyLimit = std::chrono::seconds(60);

// `took` covers Run only, not Pinger::New. It stays 0 when creation fails.
struct Collected {
  std::vector<EchoReply> replies;
  util::Status status;
  std::chrono::nanoseconds took{0};
};

Collected RunPinger(const std::string& address, bool privileged, int count,
                    std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout) {
  Collected out;
  auto pinger = Pinger::New(address);
  // A creation failure is returned as the status, with no replies.
  if (!pinger) {
    out.status = util::Fail(pinger.error());
    return out;
  }
  // All settings are applied before Run. The OnReply callback appends to `out`, which Run fills
  // synchronously, before `out` is returned.
  pinger->SetCount(count);
  pinger->SetPrivileged(privileged);
  pinger->SetInterval(interval);
  pinger->SetTimeout(timeout);
  pinger->OnReply([&](const EchoReply& r) { out.replies.push_back(r); });
  const auto start = std::chrono::steady_clock::now();
  out.status = pinger->Run();
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

// Replies must arrive in order: reply i carries seq i, 24 bytes, and a round-trip time above zero
// and below kReplyLimit.
void ExpectReplies(const Collected& c, const std::string& address, int count) {
  ASSERT_TRUE(c.status.has_value()) << c.status.error().message();
  ASSERT_EQ(c.replies.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(c.replies[i].address, address);
    EXPECT_EQ(c.replies[i].seq, i);
    EXPECT_EQ(c.replies[i].bytes, 24);
    EXPECT_GT(c.replies[i].rtt, 0ns);
    EXPECT_LT(c.replies[i].rtt, kReplyLimit);
  }
}

TEST(Pinger, RawSocketIPv4RepliesInSequence) {
  SKIP_UNLESS_RAW_SOCKETS();
  const Collected c = RunPinger("127.0.0.1", true, 3, 20ms, kReplyLimit);
  ExpectReplies(c, "127.0.0.1", 3);
  // Ends with the last reply, not at the time limit.
  EXPECT_LT(c.took, kReplyLimit);
}

TEST(Pinger, RawSocketIPv6RepliesInSequence) {
  SKIP_UNLESS_RAW_SOCKETS();
  const Collected c = RunPinger("::1", true, 3, 20ms, kReplyLimit);
  ExpectReplies(c, "::1", 3);
  EXPECT_LT(c.took, kReplyLimit);
}

// Both runs ping the same address from one process, so each sees the other's echoes. Exactly four
// replies with seq 0..3 each means each run must drop the replies that belong to the other.
TEST(Pinger, RawSocketsOfTwoRunsAtOnceTakeOnlyTheirOwnReplies) {
  SKIP_UNLESS_RAW_SOCKETS();
  Collected a, b;
  std::thread ta([&] { a = RunPinger("127.0.0.1", true, 4, 10ms, kReplyLimit); });
  std::thread tb([&] { b = RunPinger("127.0.0.1", true, 4, 10ms, kReplyLimit); });
  ta.join();
  tb.join();
  ExpectReplies(a, "127.0.0.1", 4);
  ExpectReplies(b, "127.0.0.1", 4);
}

TEST(Pinger, DatagramSocketsWithoutPrivilege) {
  SKIP_UNLESS_NETNS();
  // The datagram ICMP socket is open to the groups of ping_group_range, which is per namespace.
  Collected v4, v6;
  const std::string why =
      InFreshNetns({.sysctls = {{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"}}}, [&] {
        v4 = RunPinger("127.0.0.1", false, 2, 10ms, kReplyLimit);
        v6 = RunPinger("::1", false, 2, 10ms, kReplyLimit);
      });
  ASSERT_NETNS(why);
  ExpectReplies(v4, "127.0.0.1", 2);
  ExpectReplies(v6, "::1", 2);
}

TEST(Pinger, DatagramSocketRefusedOutsidePingGroupRange) {
  SKIP_UNLESS_NETNS();
  Collected c;
  const std::string why =
      InFreshNetns({.sysctls = {{"/proc/sys/net/ipv4/ping_group_range", "1 0"}}},
                   [&] { c = RunPinger("127.0.0.1", false, 1, 10ms, 1s); });
  ASSERT_NETNS(why);
  ASSERT_FALSE(c.status.has_value());
  EXPECT_TRUE(c.status.error().message().starts_with("open ICMP socket: "))
      << c.status.error().message();
}

TEST(Pinger, SilentTargetEndsAtTheTimeLimitWithoutError) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  Collected c;
  const std::string why = InFreshNetns(
      {.sysctls = {{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"}}},
      [&] { c = RunPinger("127.0.0.1", true, 1, 1s, 200ms); });
  ASSERT_NETNS(why);
  ASSERT_TRUE(c.status.has_value()) << c.status.error().message();
  EXPECT_TRUE(c.replies.empty());
  // Running out of time with no reply is no error: status ok, no replies, at least the full
  // timeout spent.
  EXPECT_GE(c.took, 200ms);
  EXPECT_LT(c.took, kReplyLimit);
}

TEST(Pinger, FirstSendFailingIsAnError) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  Collected c;
  // With lo down there is no route at all, so the very first send fails and Run returns that error
  // long before the 60s limit.
  const std::string why = InFreshNetns(
      {.loopback_up = false}, [&] { c = RunPinger("127.0.0.1", true, 1, 1s, kReplyLimit); });
  ASSERT_NETNS(why);
  ASSERT_FALSE(c.status.has_value());
  EXPECT_TRUE(c.status.error().message().starts_with("send to 127.0.0.1: "))
      << c.status.error().message();
  EXPECT_LT(c.took, kReplyLimit);
}

// The echo requests as they reach the target: a raw socket in the namespace sees them too.
struct Captured {
  std::vector<std::vector<std::uint8_t>> requests;  // ICMP messages, IP header stripped
};

Captured CaptureRequests(int family, const std::string& address) {
  Captured out;
  // Non-blocking, so the drain loop below ends once the queue is empty. The socket is opened
  // before the run so it receives its own copy of each ICMP message that arrives.
  const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          family == AF_INET ? static_cast<int>(IPPROTO_ICMP)
                                            : static_cast<int>(IPPROTO_ICMPV6));
  if (fd < 0) return out;
  RunPinger(address, true, 2, 10ms, kReplyLimit);
  std::uint8_t buf[2048];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    // IPv4 raw sockets deliver the IP header and IPv6 ones do not. The header length is the low
    // nibble of byte 0 times 4: 0x45 gives 20.
    std::size_t skip = family == AF_INET ? static_cast<std::size_t>(buf[0] & 0x0f) * 4 : 0;
    if (static_cast<std::size_t>(n) <= skip) continue;
    const std::vector<std::uint8_t> icmp(buf + skip, buf + n);
    // Only echo requests are kept (type 8 for ICMP, 128 for ICMPv6), so the replies on loopback
    // are dropped.
    if (icmp[0] == (family == AF_INET ? 8 : 128)) out.requests.push_back(icmp);
  }
  ::close(fd);
  return out;
}

std::uint16_t Sum(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  // Internet checksum: bytes are summed as big-endian 16-bit words, an odd last byte is padded
  // with a zero, and carries are folded back in. A message whose checksum field is right sums to
  // 0xffff.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2 == 1) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void ExpectRequests(const Captured& c) {
  ASSERT_EQ(c.requests.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = c.requests[i];
    // 24 bytes is the 8-byte ICMP header plus a 16-byte payload. Bytes 6 and 7 are the big-endian
    // sequence number, so request i must carry i.
    ASSERT_EQ(r.size(), 24U);
    EXPECT_EQ(r[1], 0);  // code
    EXPECT_EQ((r[6] << 8) | r[7], static_cast<int>(i));
  }
  // One identifier for the whole run.
  EXPECT_EQ(c.requests[0][4], c.requests[1][4]);
  // Bytes 4 and 5 are the identifier.
  EXPECT_EQ(c.requests[0][5], c.requests[1][5]);
}

TEST(Pinger, RequestsCarryOneIdentifierSequenceFromZeroAndSixteenBytes) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  Captured v4, v6;
  const std::string why = InFreshNetns({}, [&] {
    v4 = CaptureRequests(AF_INET, "127.0.0.1");
    v6 = CaptureRequests(AF_INET6, "::1");
  });
  ASSERT_NETNS(why);
  ExpectRequests(v4);
  ExpectRequests(v6);
  // Only ICMP is checked: the ICMPv6 checksum also covers a pseudo-header built from the IP
  // addresses, which Sum does not include.
  for (const auto& r : v4.requests) EXPECT_EQ(Sum(r), 0xffff) << "bad ICMP checksum";
}

// --- pinging a tier ---

TEST(PingTier, ReachableIPv4HostGivesOneLine) {
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  PingTier(Tier("127.0.0.1/32"), kReplyLimit);
  ExpectOnePingLine(capture.Text(), "127.0.0.1");
}

TEST(PingTier, ReachableIPv6HostGivesOneLine) {
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  PingTier(Tier("::1/128"), kReplyLimit);
  ExpectOnePingLine(capture.Text(), "::1");
}

TEST(PingTier, HostAddressOfAWiderNetworkIsPingedItself) {
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  PingTier(Tier("127.0.0.7/24"), kReplyLimit);
  ExpectOnePingLine(capture.Text(), "127.0.0.7");
}

TEST(PingTier, SilentTierLeavesNoLine) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  std::chrono::nanoseconds took{0};
  const std::string why = InFreshNetns(
      {.sysctls = {{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"},
                   {"/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"}}},
      [&] {
        const auto start = std::chrono::steady_clock::now();
        // Both families are silenced, so each call waits out its 150ms, which together gives the
        // 300ms lower bound checked below.
        PingTier(Tier("127.0.0.1/32"), 150ms);
        PingTier(Tier("::1/128"), 150ms);
        took = std::chrono::steady_clock::now() - start;
      });
  ASSERT_NETNS(why);
  const std::string log = capture.Text();
  // A silent tier logs nothing at all: no reply line and no error line.
  EXPECT_EQ(log, "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kReplyLimit);
}

TEST(PingTier, SilentTierFollowedByAReachableOneGivesOnlyItsLine) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  const std::string why = InFreshNetns(
      {.sysctls = {{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"}}}, [&] {
        // Only IPv4 is silenced, so the IPv6 tier still answers and its line must be the only one.
        PingTier(Tier("127.0.0.1/32"), 150ms);
        PingTier(Tier("::1/128"), kReplyLimit);
      });
  ASSERT_NETNS(why);
  ExpectOnePingLine(capture.Text(), "::1");
}

TEST(PingTier, UnusableAllowedIPsGiveTheParseErrorLine) {
  for (const std::string text : {"10.0.0.1/32,10.0.0.2/32", "", "10.0.0.1"}) {
    LogCapture capture;
    const AccessTier tier = Tier(text);
    PingTier(tier, 1s);
    const std::string log = capture.Text();
    const std::string message = "failed to parse allowed IPs of access tier " +
                                servicetunnel::MessageText(tier, true) + ": " + text;
    const auto lines = LinesWith(log, "failed to parse");
    ASSERT_EQ(lines.size(), 1U) << log;
    EXPECT_TRUE(lines[0].ends_with(") " + message)) << lines[0];
    EXPECT_NE(lines[0].find("[EROR]"), std::string::npos) << lines[0];
    // The whole log must be this single line: no ping is tried after a parse failure.
    EXPECT_EQ(LogCapture::Count(log, "\n"), 1) << log;
  }
}

TEST(PingTier, ParseErrorLinePrintsTheTierWithItsFieldNames) {
  LogCapture capture;
  PingTier(Tier("10.0.0.1/32,10.0.0.2/32"), 1s);
  const std::string log = capture.Text();
  EXPECT_NE(log.find("failed to parse allowed IPs of access tier {SatelliteTunnelPeerID:stp-1 "
                     "AccessTierID:at-1 "),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("AccessTierName:tier one}: 10.0.0.1/32,10.0.0.2/32\n")) << log;
}

TEST(PingTier, PingerThatCannotBeCreatedGivesItsLine) {
  SKIP_UNLESS_NETNS();
  // A network text always holds a numeric address, so the creation failure is produced by
  // handing the name of a host that does not exist to the real client.
  LogCapture capture;
  std::vector<std::string> asked;
  const std::string why = InFreshNetns({.loopback_up = false}, [&] {
    detail::PingTier(
        Tier("10.0.0.1/32"), 1s,
        [&](std::string_view address) {
          asked.emplace_back(address);
          return Pinger::New("no-such-host.invalid");
        },
        true);
  });
  ASSERT_NETNS(why);
  const std::string log = capture.Text();
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1"}));
  const auto lines = LinesWith(log, "failed to create new pinger for 10.0.0.1: lookup "
                                    "no-such-host.invalid: ");
  ASSERT_EQ(lines.size(), 1U) << log;
  EXPECT_NE(lines[0].find("[EROR]"), std::string::npos);
}

TEST(PingTier, RawSocketRefusedGivesThePingFailedLine) {
  LogCapture capture;
  bool dropped = false;
  std::thread t([&] {
    // The drop affects only this thread, so the ping made on it runs without raw-socket rights
    // while the process keeps them.
    dropped = DropCapabilityOfThisThread(CAP_NET_RAW);
    if (dropped) PingTier(Tier("127.0.0.1/32"), 1s);
  });
  t.join();
  // Skipping is decided here, on the test thread, because GTEST_SKIP inside the lambda would only
  // return from the lambda.
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_RAW";
  const std::string log = capture.Text();
  const auto lines = LinesWith(log, "ping failed to 127.0.0.1: open ICMP socket: ");
  ASSERT_EQ(lines.size(), 1U) << log;
  EXPECT_NE(lines[0].find("[EROR]"), std::string::npos);
  // An open failure must not also produce a reply line.
  EXPECT_EQ(LinesWith(log, "ping: ").size(), 0U);
}

TEST(PingTier, FirstSendFailingGivesThePingFailedLine) {
  SKIP_UNLESS_NETNS();
  SKIP_UNLESS_RAW_SOCKETS();
  LogCapture capture;
  const std::string why =
      InFreshNetns({.loopback_up = false}, [&] { PingTier(Tier("127.0.0.1/32"), 1s); });
  ASSERT_NETNS(why);
  const std::string log = capture.Text();
  // The send error is carried inside the "ping failed to" line.
  EXPECT_EQ(LinesWith(log, "ping failed to 127.0.0.1: send to 127.0.0.1: ").size(), 1U) << log;
}

}  // namespace
}  // namespace zorlin::tunnel
