// The server in this process on a loopback port against Debian's OpenSSH client: another client
// logs in while one stalls and a stalled client is cut at the deadline, one source's share of
// unauthenticated connections does not shut out another source, silent clients are cut at the
// short deadlines, a failing accept backs off, and each shell request finds `su` anew.

#include "sshd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/proc.h"

namespace zorlin::sshd {
namespace {

using namespace std::chrono_literals;

int Connect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; false when `limit` passes first.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Whether the peer has closed by now, what it sent before aside.
bool ClosedNow(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// A client that sends its version line and nothing more.
int Stall(int port) {
  const int fd = Connect(port);
  const char ident[] = "SSH-2.0-Staller_1.0\r\n";
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, ident, sizeof ident - 1), static_cast<ssize_t>(sizeof ident - 1));
  }
  return fd;
}

// A connection that counts among the unauthenticated: the server sends its version line to
// such a one. The slot of a client that has just logged in may not be free yet, so one closed at
// once is tried again.
int Counted(int port) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = Connect(port);
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    char buf[8];
    if (::poll(&p, 1, 60'000) == 1 && ::recv(fd, buf, sizeof buf, MSG_PEEK) > 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys, a user certificate of a CA, and a server trusting that CA that serves until the test
// process ends.
class Lab {
public:
  explicit Lab(ServerOptions options) {
    for (const char* key : {"host", "ca", "user"}) {
      auto made = util::Run("/usr/bin/ssh-keygen",
                            {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path(key)});
      EXPECT_TRUE(made.status) << made.output;
    }
    EXPECT_TRUE(util::Run("/usr/bin/ssh-keygen",
                          {"-q", "-s", path("ca"), "-I", "id", path("user.pub")}).status);
    options.address = "127.0.0.1";
    options.port = 0;
    options.host_key = path("host");
    options.banner = path("no-banner");
    auto made = Server::NewServer("unit", options);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    if (!made) return;
    server_ = made->release();
    std::istringstream ca(ReadFile(path("ca.pub")));
    std::string type, b64;
    ca >> type >> b64;
    server_->UpdateSSHConfig(type + " " + b64);
    std::thread([s = server_] { (void)s->Start(); }).detach();
    for (int i = 0; i < 6000 && server_->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }

  int port() const { return server_ != nullptr ? server_->port() : 0; }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  // OpenSSH's client with the certificate, from `from`; `extra` before the destination.
  util::RunResult Ssh(const char* from, std::vector<std::string> extra = {},
                      bool shell = false) const {
    std::vector<std::string> args = {
        "-v", "-F", "/dev/null", "-p", std::to_string(port()), "-b", from, "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", path("user"), "-o",
        "CertificateFile=" + path("user-cert.pub")};
    if (!shell) {
      args.insert(args.end(), {"-o", "SessionType=none", "-o", "PermitLocalCommand=yes", "-o",
                               "LocalCommand=kill -TERM $PPID"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("anyone@127.0.0.1");
    return util::Run("/usr/bin/ssh", args, 60s);
  }

private:
  testing::TempDir dir_;
  Server* server_ = nullptr;
};

TEST(ServerTest, StalledClientIsCutAtTheDeadlineWhileOthersLogIn) {
  testing::LogCapture capture;
  // One server whose deadlines outlast the test, to show what goes on while a client stalls
  // whatever the machine's speed, and one whose login deadline the test waits out.
  ServerOptions options;
  options.auth_deadline = 10min;
  options.version_deadline = 10min;
  options.first_auth_deadline = 10min;
  options.limits = {.per_source = 3, .start = 64, .rate = 30, .full = 64};
  Lab patient(options);
  const int port = patient.port();
  ASSERT_NE(port, 0);
  int stalled = Stall(port);
  ASSERT_GE(stalled, 0);

  // Another client logs in meanwhile: had it to wait for the staller, it would not within the
  // client's limit.
  auto login = patient.Ssh("127.0.0.1");
  EXPECT_NE(login.output.find("Authenticated to 127.0.0.1"), std::string::npos) << login.output;
  EXPECT_FALSE(ClosedNow(stalled)) << "the staller was let go before the login";

  // Beyond one source's share (the stalled one and two more), its new connections are closed at
  // once, long before any deadline, while another source still logs in.
  const auto refusing = std::chrono::steady_clock::now();
  int second = Counted(port), third = Counted(port);
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  int over1 = Connect(port), over2 = Connect(port);
  EXPECT_TRUE(ClosedWithin(over1, 60s));
  EXPECT_TRUE(ClosedWithin(over2, 60s));
  const auto refused_for = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - refusing);
  auto other = patient.Ssh("127.0.0.2");
  EXPECT_NE(other.output.find("Authenticated to 127.0.0.1"), std::string::npos) << other.output;
  for (int fd : {stalled, second, third, over1, over2}) ::close(fd);

  // A stalled client is let go at the login deadline, not before.
  options.auth_deadline = 1500ms;
  Lab hasty(options);
  ASSERT_NE(hasty.port(), 0);
  const auto started = std::chrono::steady_clock::now();
  stalled = Stall(hasty.port());
  ASSERT_GE(stalled, 0);
  EXPECT_TRUE(ClosedWithin(stalled, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  ::close(stalled);

  const std::string log = capture.Text();
  EXPECT_NE(log.find("failed to handshake (authentication not finished within 1.5s: [])"),
            std::string::npos)
      << log;
  // Said once, and again only after a second.
  const int said = testing::LogCapture::Count(
      log, "3 SSH connections from 127.0.0.1 are still authenticating; closing its new");
  EXPECT_GE(said, 1) << log;
  EXPECT_LE(said, 1 + refused_for.count()) << log;
  EXPECT_NE(log.find("new SSH connection from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("new SSH connection from 127.0.0.2:"), std::string::npos) << log;
}

// A client must send its version line, and later its first authentication request, long before
// the whole login's deadline.
TEST(ServerTest, SilentClientsAreCutAtTheShortDeadlines) {
  testing::LogCapture capture;
  ServerOptions options;
  options.version_deadline = 300ms;
  options.first_auth_deadline = 600ms;
  options.auth_deadline = 60s;
  Lab lab(options);
  ASSERT_NE(lab.port(), 0);
  const auto started = std::chrono::steady_clock::now();
  int silent = Connect(lab.port());
  int version_only = Connect(lab.port(), "127.0.0.2");
  ASSERT_GE(silent, 0);
  ASSERT_GE(version_only, 0);
  const char ident[] = "SSH-2.0-Staller_1.0\r\n";
  ASSERT_EQ(::write(version_only, ident, sizeof ident - 1), static_cast<ssize_t>(sizeof ident - 1));
  EXPECT_TRUE(ClosedWithin(silent, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(ClosedWithin(version_only, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  ::close(silent);
  ::close(version_only);
  const std::string log = capture.Text();
  EXPECT_EQ(
      testing::LogCapture::Count(log, "failed to handshake (no version line within 300ms)"), 1)
      << log;
  EXPECT_EQ(testing::LogCapture::Count(
                log, "failed to handshake (no authentication request within 600ms)"),
            1)
      << log;
}

// Out of descriptors, accept fails at once every time: the loop waits between tries instead of
// spinning, says so at most once a second, and serves again once accept works.
TEST(ServerTest, AcceptBacksOffWhileDescriptorsAreExhausted) {
  testing::LogCapture capture;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> failed;
  constexpr int kFailures = 7;
  ServerOptions options;
  options.accept = [&](int fd, sockaddr_storage* peer, socklen_t* len) {
    {
      std::lock_guard lock(mu);
      if (failed.size() < kFailures) {
        failed.push_back(std::chrono::steady_clock::now());
        errno = (failed.size() % 2) != 0 ? EMFILE : ENFILE;
        return -1;
      }
    }
    return ::accept4(fd, reinterpret_cast<sockaddr*>(peer), len, SOCK_CLOEXEC);
  };
  Lab lab(options);
  ASSERT_NE(lab.port(), 0);
  // The failures come while the connection waits in the queue; then it is served.
  int fd = Connect(lab.port());
  ASSERT_GE(fd, 0);
  std::string greeting;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ssize_t n = ::read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  greeting.assign(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(greeting.starts_with("SSH-2.0-")) << greeting;
  ::close(fd);

  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard lock(mu);
    at = failed;
  }
  ASSERT_EQ(at.size(), static_cast<std::size_t>(kFailures));
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 5ms) << "try " << i << " came without a pause";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.back() - at.front());
  const std::string log = capture.Text();
  EXPECT_GE(testing::LogCapture::Count(log, "failed to accept incoming connection (Too many open "
                                            "files)"),
            1)
      << log;
  EXPECT_LE(testing::LogCapture::Count(log, "failed to accept incoming connection ("),
            1 + seconds.count())
      << log;
}

// Sets an environment variable for the rest of the scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ServerTest, EachShellRequestLooksForSuAnew) {
  testing::LogCapture capture;
  testing::TempDir bin;
  // The daemon's search path holds no `su` when the service starts.
  ScopedEnv path("PATH", bin.path().string());
  Lab lab(ServerOptions{});
  ASSERT_NE(lab.port(), 0);
  auto first = lab.Ssh("127.0.0.1", {}, true);
  EXPECT_NE(first.output.find("Authenticated to 127.0.0.1"), std::string::npos) << first.output;

  // Installed later: the next shell request finds it.
  const auto su = bin.path() / "su";
  std::ofstream(su) << "#!/bin/sh\necho stand-in su\n";
  ::chmod(su.c_str(), 0755);
  auto second = lab.Ssh("127.0.0.1", {}, true);
  EXPECT_NE(second.output.find("Authenticated to 127.0.0.1"), std::string::npos) << second.output;

  const std::string log = capture.Text();
  EXPECT_EQ(testing::LogCapture::Count(
                log, "exec shell: Could not start pty (exec: \"su\": executable file not found"),
            1)
      << log;
  EXPECT_NE(log.find("session shell: {Path:" + su.string() + " Args:[su - zorlin-example-user]"),
            std::string::npos)
      << log;
}

// Each env request logs what it added, escaped; past a cap per channel they are refused and
// nothing more is logged.
TEST(ServerTest, EnvRequestsAreLoggedOneByOneEscapedAndCapped) {
  testing::LogCapture capture;
  Lab lab(ServerOptions{});
  ASSERT_NE(lab.port(), 0);
  std::string set_env = "SetEnv=LANG=C\x1b[2J\x1b[31mforged";
  for (int i = 0; i < 40; ++i) set_env += " LC_N" + std::to_string(i) + "=" + std::string(100, 'v');
  auto login = lab.Ssh("127.0.0.1", {"-o", set_env, "-o", "SessionType=default"}, true);
  EXPECT_NE(login.output.find("Authenticated to 127.0.0.1"), std::string::npos) << login.output;

  const std::string log = capture.Text();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape reached the log";
  EXPECT_NE(log.find("env: LANG=C\\x1b[2J\\x1b[31mforged"), std::string::npos) << log;
  EXPECT_EQ(testing::LogCapture::Count(log, "got env"), 32) << log;
  EXPECT_EQ(testing::LogCapture::Count(log, "env requests refused: more than 32 on one channel"), 1)
      << log;
  EXPECT_EQ(log.find("session env in requests"), std::string::npos) << log;
  // The shell's environment holds what was taken before the cap.
  EXPECT_NE(log.find("LC_N30="), std::string::npos) << log;
  EXPECT_EQ(log.find("LC_N31="), std::string::npos) << log;
}

}  // namespace
}  // namespace zorlin::sshd
