// The userspace WireGuard device, end to end against the kernel, Debian's `wg` and its
// `wireguard-go`.
//
// The device tests run in a child of this binary started with `unshare --net --mount`, so each
// test has a network namespace and a private mount namespace of its own, from before the Go
// runtime starts (a namespace is per thread, and the runtime's threads would stay behind):
//
//   test process (host netns, untouched)
//     `unshare --net --mount -- uswg_test --gtest_filter=DISABLED_InNetns.<Name>`
//       netns of the child                               netns zwgpeer<pid> (ip netns add)
//       zwg<pid> 10.99.0.1/24  (the device under test)   wgp<pid> 10.99.0.2/24 (wireguard-go)
//       zva<pid> 10.231.0.1/24 ----------- veth -------- zvb<pid> 10.231.0.2/24
//       /run: a tmpfs; /run/wireguard: bind of the test's socket directory, for `wg`
//
// Both namespaces and every mount end with the child. The binary is linked with the daemon's real
// entry point, so the process tests check the start-up order against the Go runtime.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "connector/main.h"
#include "log/log.h"
#include "tunnel/uswg/uswg.h"
#include "util/proc.h"

extern char** environ;

// entry.cc's main ends here, after its early constructor has run.
int zorlin::connector::Main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace zorlin::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kAcceptWarning =
    "userspace wireguard device API interface closed, error while accepting connection, err: ";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using testing::Eventually;
using testing::TempDir;

// The daemon's log in a file the test can read while logging runs.
class Logs {
public:
  explicit Logs(const fs::path& dir) : file_(dir / "connector.log") {
    log::LogPaths paths;
    paths.directory = dir;
    paths.rotation.file = file_;
    paths.console_fd = null_fd_;
    log::setupLogging(false, paths);
  }
  ~Logs() {
    log::Close();
    ::close(null_fd_);
  }
  std::string Text() const { return ReadFile(file_); }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = 10s) const {
    return Eventually([&] { return Text().find(needle) != std::string::npos; }, limit);
  }

private:
  fs::path file_;
  int null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
};

// The backend as the provider holds it; `ip` is the host's, the device list is not needed here.
std::unique_ptr<DeviceBackend> Backend(const USWGOptions& options) {
  BackendHost host;
  host.runIp = [](const std::vector<std::string>& args) { return util::Run("ip", args, 10s); };
  return NewUserspaceBackend(std::move(host), options);
}

using Closed = DeviceBackend::Closed;

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

std::string DeviceName() { return "zwg" + std::to_string(::getpid()); }

util::RunResult Ip(const std::vector<std::string>& args) { return util::Run("ip", args, 10s); }

bool LinkExists(const std::string& name) { return Ip({"link", "show", "dev", name}).status.has_value(); }

// Runs one DISABLED_InNetns test in a child with a network and a mount namespace of its own.
void RunInNetns(const std::string& name) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto unshare = util::LookPath("unshare");
  if (!unshare || !util::LookPath("ip") || !util::LookPath("wg")) {
    GTEST_SKIP() << "unshare, ip or wg missing";
  }
  auto run = util::Run(*unshare,
                       {"--net", "--mount", "--propagation", "private", "--", Self(),
                        "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_InNetns." + name},
                       120s);
  EXPECT_TRUE(run.status) << run.status.error().message() << "\n" << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// ---- Without the kernel: the retry rule through the TUN seam.

TEST(USWGRetry, FiveFailuresLogEveryAttemptWaitAfterEachAndGiveTheLast) {
  TempDir tmp;
  Logs logs(tmp.path());
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits;
  USWGOptions options;
  options.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  options.createTun = [&](const std::string& name, int mtu) -> util::Result<USWGTun> {
    EXPECT_EQ(name, "wg1");
    EXPECT_EQ(mtu, 1380);
    return util::Fail("tun failure " + std::to_string(++calls));
  };
  auto backend = Backend(options);
  std::string actual;
  auto result = backend->Create(
      DeviceRequest{.name = "wg1", .socketDir = tmp.path() / "sock", .logDir = tmp.path()}, actual);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tun failure 5");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(5, 5000ms));
  EXPECT_TRUE(actual.empty());
  EXPECT_FALSE(backend->HoldsDevice());
  EXPECT_EQ(backend->Close(), Closed::kNothingHeld);
  log::Close();
  const std::string text = logs.Text();
  EXPECT_EQ(Count(text, "[EROR]"), 6) << text;
  EXPECT_EQ(Count(text, "attempt to create userspace tunnel interface failed, sleep for 5 secs: "
                        "device name wg1, err tun failure "),
            5)
      << text;
  EXPECT_NE(text.find("err tun failure 5\n"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "] userspace tunnel interface creation failed\n") +
                Count(text, ") userspace tunnel interface creation failed\n"),
            1)
      << text;
  EXPECT_FALSE(fs::exists(tmp.path() / "sock"));
}

// ---- The process rules: the daemon's entry point blocks the shutdown signals and installs the
// crash handlers before the Go runtime starts.

std::uint64_t SigBlk(const fs::path& status) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST(USWGProcess, EveryThreadIncludingTheGoRuntimesBlocksTheShutdownSignals) {
  const std::uint64_t want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    ++threads;
    EXPECT_EQ(SigBlk(task.path() / "status") & want, want) << task.path();
  }
  // The Go runtime's own threads exist from start-up on.
  EXPECT_GT(threads, 1);
}

// The runtime takes the faults it turns into Go panics and passes those outside Go code on to the
// crash handler, which it found installed; the faults it leaves alone stay the crash handler's.
TEST(USWGProcess, TheGoRuntimeHoldsSigsegvOnTopOfTheCrashHandler) {
  struct sigaction segv {}, abrt {};
  ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv), 0);
  ASSERT_EQ(::sigaction(SIGABRT, nullptr, &abrt), 0);
  ASSERT_TRUE(segv.sa_flags & SA_SIGINFO);
  ASSERT_TRUE(abrt.sa_flags & SA_SIGINFO);
  EXPECT_NE(segv.sa_sigaction, abrt.sa_sigaction);
  EXPECT_TRUE(segv.sa_flags & SA_ONSTACK);
  EXPECT_TRUE(abrt.sa_flags & SA_ONSTACK);
}

TEST(USWGProcess, SigwaitStillReceivesSigterm) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  timespec limit{5, 0};
  EXPECT_EQ(::sigtimedwait(&set, nullptr, &limit), SIGTERM);
}

// A console whose reader has gone (`connector | head -1`): the write fails, on a thread of ours
// with the Go runtime loaded, and the process goes on.
TEST(USWGProcess, AWriteWithoutAReaderFailsInsteadOfEndingTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ssize_t written = 0;
  int err = 0;
  std::thread writer([&] {
    written = ::write(fds[1], "x", 1);
    err = errno;
  });
  writer.join();
  ::close(fds[1]);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(err, EPIPE);
}

volatile std::uintptr_t g_bad_address = 0;

// The store must reach the processor rather than a sanitizer's report or a compiler's trap.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull() {
  *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

TEST(DISABLED_Crash, NullDereference) {
  log::LogPaths paths;
  paths.directory = std::getenv("ZORLIN_USWG_CRASH_DIR");
  paths.rotation.file = paths.directory / "connector.log";
  paths.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::setupLogging(false, paths);
  WriteThroughNull();
}

TEST(USWGProcess, ACxxFaultStillReachesTheCrashHandler) {
  TempDir tmp;
  ASSERT_EQ(::setenv("ZORLIN_USWG_CRASH_DIR", tmp.path().c_str(), 1), 0);
  auto run = util::Run(Self(), {"--gtest_also_run_disabled_tests",
                                "--gtest_filter=DISABLED_Crash.NullDereference"},
                       60s);
  ::unsetenv("ZORLIN_USWG_CRASH_DIR");
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("segmentation"), std::string::npos)
      << run.status.error().message();
  const std::string text = ReadFile(tmp.path() / "connector.log");
  EXPECT_NE(text.find("panic detected: signal SIGSEGV"), std::string::npos) << text << run.output;
}

// ---- In a network namespace of the test's own.

TEST(USWGNetns, CreatesDeviceSocketAndLog) { RunInNetns("CreatesDeviceSocketAndLog"); }
TEST(USWGNetns, DeletingTheSocketFileEndsTheAcceptTask) {
  RunInNetns("DeletingTheSocketFileEndsTheAcceptTask");
}
TEST(USWGNetns, TunFailingTwiceThenSucceeding) { RunInNetns("TunFailingTwiceThenSucceeding"); }
TEST(USWGNetns, SocketServedByAnotherProcess) { RunInNetns("SocketServedByAnotherProcess"); }
TEST(USWGNetns, MissingLogDirectory) { RunInNetns("MissingLogDirectory"); }
TEST(USWGNetns, HandshakeAndPingWithWireguardGo) { RunInNetns("HandshakeAndPingWithWireguardGo"); }

// Inside the child: /run becomes a private tmpfs, so `wg` finds the test's sockets in
// /run/wireguard without the host's /run being touched.
class DISABLED_InNetns : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mount("none", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    fs::create_directories("/run/wireguard");
    request_.name = name_;
    request_.socketDir = tmp_.path() / "run" / "wireguard";
    request_.logDir = tmp_.path() / "log";
    fs::create_directories(request_.logDir);
    fs::create_directories(tmp_.path() / "daemon");
    logs_ = std::make_unique<Logs>(tmp_.path() / "daemon");
  }

  // For `wg`: the injected socket directory over /run/wireguard.
  void BindSocketDir() {
    ASSERT_EQ(::mount(request_.socketDir.c_str(), "/run/wireguard", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }

  util::RunResult Wg(const std::vector<std::string>& args) { return util::Run("wg", args, 10s); }

  // Creates the device on a backend of its own in `backend_`.
  util::Status Create() {
    backend_ = Backend(options_);
    return backend_->Create(request_, actual_);
  }

  TempDir tmp_;
  USWGOptions options_;
  std::unique_ptr<Logs> logs_;
  const std::string name_ = DeviceName();
  DeviceRequest request_;
  std::unique_ptr<DeviceBackend> backend_;
  std::string actual_;
};

TEST_F(DISABLED_InNetns, CreatesDeviceSocketAndLog) {
  {
    ASSERT_TRUE(Create());
    EXPECT_EQ(actual_, name_);
    ASSERT_TRUE(backend_->HoldsDevice());

    auto link = Ip({"link", "show", "dev", name_});
    ASSERT_TRUE(link.status) << link.output;
    EXPECT_NE(link.output.find(" mtu 1380 "), std::string::npos) << link.output;

    struct stat dir {};
    ASSERT_EQ(::stat(request_.socketDir.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    const fs::path sock = request_.socketDir / (name_ + ".sock");
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    BindSocketDir();
    auto show = Wg({"show", name_});
    ASSERT_TRUE(show.status) << show.output;
    EXPECT_NE(show.output.find("interface: " + name_), std::string::npos) << show.output;

    auto key = Wg({"genkey"});
    ASSERT_TRUE(key.status);
    const fs::path key_file = tmp_.path() / "key";
    std::ofstream(key_file) << key.output;
    auto set = Wg({"set", name_, "listen-port", "51820", "private-key", key_file.string()});
    ASSERT_TRUE(set.status) << set.output;
    show = Wg({"show", name_});
    EXPECT_NE(show.output.find("listening port: 51820"), std::string::npos) << show.output;
    EXPECT_NE(show.output.find("public key: "), std::string::npos) << show.output;

    // A malformed request is refused and the device runs on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string bad = "set=1\npublic_key=zz\n\n";
    ASSERT_EQ(::write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    std::string answer;
    char buf[256];
    Eventually(
        [&] {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) == 1) {
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n > 0) answer.append(buf, n);
          }
          return answer.find("\n\n") != std::string::npos;
        },
        5s);
    ::close(fd);
    EXPECT_EQ(answer, "errno=-22\n\n");
    EXPECT_TRUE(Wg({"show", name_}).status);

    // The device's own lines: level, local date and time, the library's file and line.
    const std::string device_log = ReadFile(request_.logDir / (name_ + ".log"));
    const std::regex line_form(
        R"(^(INFO|ERROR): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.go:\d+: .*$)");
    std::istringstream lines(device_log);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    }
    EXPECT_GT(n, 0);
    EXPECT_NE(device_log.find(" uapi.go:"), std::string::npos) << device_log;
    EXPECT_NE(device_log.find("ERROR: "), std::string::npos) << device_log;

    EXPECT_EQ(backend_->Close(), Closed::kDevice);
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_TRUE(Eventually([&] { return !LinkExists(name_); }));
    // The teardown closes and the exit step closes once more.
    EXPECT_EQ(backend_->Close(), Closed::kAlreadyClosed);
    EXPECT_TRUE(backend_->HoldsDevice());
  }
  log::Close();
  // The accept task ended with the close it was asked for: nothing to warn about.
  EXPECT_EQ(Count(logs_->Text(), kAcceptWarning), 0) << logs_->Text();
  EXPECT_EQ(Count(logs_->Text(), "closed userspace wireguard API interface and device\n"), 1)
      << logs_->Text();
}

TEST_F(DISABLED_InNetns, DeletingTheSocketFileEndsTheAcceptTask) {
  ASSERT_TRUE(Create());
  const fs::path sock = request_.socketDir / (name_ + ".sock");
  ASSERT_TRUE(fs::remove(sock));
  EXPECT_TRUE(logs_->WaitFor(kAcceptWarning));
  // The device lives on without its socket.
  EXPECT_TRUE(LinkExists(name_));
  EXPECT_EQ(backend_->Close(), Closed::kDevice);
  EXPECT_TRUE(Eventually([&] { return !LinkExists(name_); }));
  EXPECT_EQ(Count(logs_->Text(), kAcceptWarning), 1) << logs_->Text();

  // A new device with the same name after the old one is gone.
  ASSERT_TRUE(Create());
  EXPECT_TRUE(fs::exists(sock));
}

TEST_F(DISABLED_InNetns, TunFailingTwiceThenSucceeding) {
  int calls = 0;
  std::vector<std::chrono::milliseconds> waits;
  options_.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  options_.createTun = [&](const std::string& name, int mtu) -> util::Result<USWGTun> {
    if (++calls <= 2) return util::Fail("injected failure");
    return USWGTun::Create(name, mtu);
  };
  ASSERT_TRUE(Create());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(2, 5000ms));
  EXPECT_TRUE(backend_->HoldsDevice());
  EXPECT_TRUE(LinkExists(name_));
  log::Close();
  EXPECT_EQ(Count(logs_->Text(),
                  "attempt to create userspace tunnel interface failed, sleep for 5 secs: device "
                  "name " + name_ + ", err injected failure\n"),
            2)
      << logs_->Text();
}

TEST_F(DISABLED_InNetns, SocketServedByAnotherProcess) {
  fs::create_directories(request_.socketDir);
  const fs::path sock = request_.socketDir / (name_ + ".sock");
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(other, 4), 0);

  auto result = Create();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unix socket in use");
  EXPECT_EQ(actual_, name_);
  EXPECT_FALSE(backend_->HoldsDevice());
  EXPECT_TRUE(fs::exists(sock));
  EXPECT_TRUE(Eventually([&] { return !LinkExists(name_); }));
  ::close(other);
  log::Close();
  EXPECT_EQ(Count(logs_->Text(), "userspace tunnel API interface open failed\n"), 1);
}

TEST_F(DISABLED_InNetns, MissingLogDirectory) {
  request_.logDir = tmp_.path() / "no-such-dir";
  auto result = Create();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("No such file or directory"), std::string::npos)
      << result.error().message();
  EXPECT_FALSE(backend_->HoldsDevice());
  // Nothing serves the socket, so it is not left behind to break the device list.
  EXPECT_FALSE(fs::exists(request_.socketDir / (name_ + ".sock")));
  EXPECT_TRUE(Eventually([&] { return !LinkExists(name_); }));
  log::Close();
  EXPECT_EQ(Count(logs_->Text(), "userspace tunnel interface log file open failed\n"), 1);
}

// ---- Handshake and traffic against Debian's wireguard-go.

std::uint16_t Checksum(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (len % 2) sum += p[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

// One ICMP echo request; true when its reply comes within the limit.
bool Ping(const std::string& to, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  icmphdr req{};
  req.type = ICMP_ECHO;
  req.un.echo.id = htons(static_cast<std::uint16_t>(::getpid()));
  req.un.echo.sequence = htons(1);
  req.checksum = Checksum(&req, sizeof(req));
  bool ok = false;
  if (::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) > 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(icmphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      const auto* icmp = reinterpret_cast<const icmphdr*>(buf + ip->ihl * 4);
      ok = from.sin_addr.s_addr == dst.sin_addr.s_addr && icmp->type == ICMP_ECHOREPLY &&
           icmp->un.echo.id == req.un.echo.id;
    }
  }
  ::close(fd);
  return ok;
}

// The peer: wireguard-go in a namespace of its own, joined to ours by a veth pair.
class Peer {
public:
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (netns_added_) Ip({"netns", "del", netns_});
  }

  // Empty on success, else what failed.
  std::string Start(const fs::path& socket_dir, const fs::path& out) {
    auto wireguard_go = util::LookPath("wireguard-go");
    auto ip = util::LookPath("ip");
    if (!wireguard_go || !ip) return "wireguard-go missing";
    const std::string pid = std::to_string(::getpid());
    netns_ = "zwgpeer" + pid;
    name_ = "wgp" + pid;
    const std::string here = "zva" + pid, there = "zvb" + pid;
    auto added = Ip({"netns", "add", netns_});
    if (!added.status) return added.output;
    netns_added_ = true;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", here, "type", "veth", "peer", "name", there, "netns", netns_},
             {"addr", "add", "10.231.0.1/24", "dev", here},
             {"link", "set", here, "up"},
             {"-n", netns_, "addr", "add", "10.231.0.2/24", "dev", there},
             {"-n", netns_, "link", "set", there, "up"},
             {"-n", netns_, "link", "set", "lo", "up"}}) {
      auto r = Ip(args);
      if (!r.status) return r.output;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv = {*ip, "netns", "exec", netns_, *wireguard_go, "-f", name_};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, ip->c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = 0;
      return "spawn failed";
    }
    if (!Eventually([&] { return fs::exists(socket_dir / (name_ + ".sock")); }, 10s)) {
      return "no socket: " + ReadFile(out);
    }
    return {};
  }

  // A command in the peer's namespace.
  util::RunResult Exec(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"netns", "exec", netns_};
    all.insert(all.end(), args.begin(), args.end());
    return util::Run("ip", all, 10s);
  }

  const std::string& name() const { return name_; }

private:
  pid_t pid_ = 0;
  bool netns_added_ = false;
  std::string netns_;
  std::string name_;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(DISABLED_InNetns, HandshakeAndPingWithWireguardGo) {
  if (!util::LookPath("wireguard-go")) GTEST_SKIP() << "wireguard-go missing";
  ASSERT_TRUE(Create());
  BindSocketDir();
  Peer peer;
  const std::string started = peer.Start(request_.socketDir, tmp_.path() / "peer.out");
  ASSERT_EQ(started, "");

  auto ours = Wg({"genkey"});
  auto theirs = Wg({"genkey"});
  ASSERT_TRUE(ours.status && theirs.status);
  std::ofstream(tmp_.path() / "ours") << ours.output;
  std::ofstream(tmp_.path() / "theirs") << theirs.output;

  ASSERT_TRUE(Wg({"set", name_, "listen-port", "51820", "private-key",
                  (tmp_.path() / "ours").string()})
                  .status);
  auto set = peer.Exec({"wg", "set", peer.name(), "listen-port", "51821", "private-key",
                        (tmp_.path() / "theirs").string()});
  ASSERT_TRUE(set.status) << set.output;
  const std::string our_pub = Trim(Wg({"show", name_, "public-key"}).output);
  const std::string their_pub = Trim(peer.Exec({"wg", "show", peer.name(), "public-key"}).output);
  ASSERT_EQ(our_pub.size(), 44u);
  ASSERT_EQ(their_pub.size(), 44u);

  set = Wg({"set", name_, "peer", their_pub, "endpoint", "10.231.0.2:51821", "allowed-ips",
            "10.99.0.2/32"});
  ASSERT_TRUE(set.status) << set.output;
  set = peer.Exec({"wg", "set", peer.name(), "peer", our_pub, "endpoint", "10.231.0.1:51820",
                   "allowed-ips", "10.99.0.1/32"});
  ASSERT_TRUE(set.status) << set.output;
  ASSERT_TRUE(Ip({"addr", "add", "10.99.0.1/24", "dev", name_}).status);
  ASSERT_TRUE(Ip({"link", "set", name_, "up"}).status);
  ASSERT_TRUE(peer.Exec({"ip", "addr", "add", "10.99.0.2/24", "dev", peer.name()}).status);
  ASSERT_TRUE(peer.Exec({"ip", "link", "set", peer.name(), "up"}).status);

  EXPECT_TRUE(Eventually([] { return Ping("10.99.0.2", 500ms); }, 20s))
      << ReadFile(request_.logDir / (name_ + ".log"));

  auto handshakes = Wg({"show", name_, "latest-handshakes"});
  ASSERT_TRUE(handshakes.status);
  const auto tab = handshakes.output.find('\t');
  ASSERT_NE(tab, std::string::npos) << handshakes.output;
  EXPECT_GT(std::stoll(handshakes.output.substr(tab + 1)), 0) << handshakes.output;
  auto transfer = Wg({"show", name_, "transfer"});
  EXPECT_EQ(transfer.output.find("\t0\t0"), std::string::npos) << transfer.output;

  const std::string device_log = ReadFile(request_.logDir / (name_ + ".log"));
  EXPECT_NE(device_log.find("INFO: "), std::string::npos) << device_log;
  EXPECT_NE(device_log.find("handshake"), std::string::npos) << device_log;
}

}  // namespace
}  // namespace zorlin::tunnel
