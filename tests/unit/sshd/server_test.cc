// The server in this process on a loopback port, with a short authentication deadline, against
// Debian's OpenSSH client: a stalled client is cut at the deadline while another logs in, and
// connections beyond the cap of unauthenticated ones are closed as they are accepted.

#include "sshd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/proc.h"

namespace zorlin::sshd {
namespace {

using namespace std::chrono_literals;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServerTest, StalledClientIsCutAtTheDeadlineWhileOthersLogIn) {
  testing::LogCapture capture;
  testing::TempDir dir;
  auto path = [&](const char* name) { return (dir.path() / name).string(); };
  for (const char* key : {"host", "ca", "user"}) {
    ASSERT_TRUE(util::Run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                                         path(key)})
                    .status);
  }
  ASSERT_TRUE(util::Run("ssh-keygen", {"-q", "-s", path("ca"), "-I", "id", path("user.pub")}).status);

  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.host_key = path("host");
  options.banner = path("no-banner");
  options.auth_deadline = 1500ms;
  options.max_unauthenticated = 3;
  auto made = Server::NewServer("unit", options);
  ASSERT_TRUE(made) << made.error().message();
  Server* server = made->release();  // serves until the test process ends
  std::istringstream ca(ReadFile(path("ca.pub")));
  std::string type, b64;
  ca >> type >> b64;
  server->UpdateSSHConfig(type + " " + b64);
  std::thread([server] { (void)server->Start(); }).detach();
  for (int i = 0; i < 500 && server->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->port(), 0);
  const int port = server->port();

  const auto started = std::chrono::steady_clock::now();
  int stalled = Connect(port);
  ASSERT_GE(stalled, 0);
  const char ident[] = "SSH-2.0-Staller_1.0\r\n";
  ASSERT_EQ(::write(stalled, ident, sizeof ident - 1), static_cast<ssize_t>(sizeof ident - 1));

  // Another client logs in meanwhile.
  auto login = util::Run(
      "ssh", {"-v", "-F", "/dev/null", "-p", std::to_string(port), "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
              "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", path("user"), "-o",
              "CertificateFile=" + path("user-cert.pub"), "-o", "SessionType=none", "-o",
              "PermitLocalCommand=yes", "-o", "LocalCommand=kill -TERM $PPID",
              "anyone@127.0.0.1"},
      10s);
  EXPECT_NE(login.output.find("Authenticated to 127.0.0.1"), std::string::npos) << login.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the login waited for the staller";

  // Beyond the cap (the stalled one and two more), new connections are closed at once.
  int second = Connect(port), third = Connect(port);
  std::this_thread::sleep_for(100ms);  // both accepted before the next ones arrive
  int over1 = Connect(port), over2 = Connect(port);
  EXPECT_TRUE(ClosedWithin(over1, 1000ms));
  EXPECT_TRUE(ClosedWithin(over2, 1000ms));

  EXPECT_TRUE(ClosedWithin(stalled, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  for (int fd : {stalled, second, third, over1, over2}) ::close(fd);

  const std::string log = capture.Text();
  EXPECT_NE(log.find("failed to handshake (authentication not finished within 1.5s: [])"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::LogCapture::Count(log, "SSH connections are still authenticating"), 1) << log;
  EXPECT_NE(log.find("new SSH connection from 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorlin::sshd
