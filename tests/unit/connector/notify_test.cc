/*
 * Checks the service-manager notification calls against a real Unix datagram socket, which
 * ManagerSocket binds in a per-process temporary directory and names through NOTIFY_SOCKET while
 * it lives. Tests set or clear the environment, make the calls, then read what arrived without
 * blocking.
 */
#include "connector/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace zorlin::connector {
namespace {

using namespace std::chrono_literals;

// A datagram socket where a service manager would listen, named by NOTIFY_SOCKET while it lives.
class ManagerSocket {
public:
  ManagerSocket() {
    // The process id in the directory name keeps test processes that run at once off each other's
    // socket path.
    dir_ = std::filesystem::temp_directory_path() /
           ("zorlin-notify-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zeroed last byte stays the terminator.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    // A failed bind is recorded rather than thrown, so the constructor still sets NOTIFY_SOCKET.
    // The unlink before it clears a socket file left at this path.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // The next message, or "" when none is waiting.
  std::string Next() {
    char buf[512];
    // With MSG_DONTWAIT an empty queue gives -1 at once, which becomes "". Datagrams over 512
    // bytes are cut short.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Notify, EachCallSendsItsMessage) {
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"ready", NotifyReady, "READY=1"},
      {"stopping", NotifyStopping, "STOPPING=1"},
      {"alive", NotifyAlive, "WATCHDOG=1"},
  };
  ManagerSocket manager;
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(manager.Next(), c.message) << c.name;
    // An empty second read shows that each call sent exactly one datagram.
    EXPECT_EQ(manager.Next(), "") << c.name << ": one message per call";
  }
}

TEST(Notify, WithoutASocketInTheEnvironmentNothingIsSent) {
  ManagerSocket manager;
  ::unsetenv("NOTIFY_SOCKET");
  NotifyReady();
  NotifyAlive();
  NotifyStopping();
  // The socket is still bound, so only the cleared variable keeps messages away from it.
  EXPECT_EQ(manager.Next(), "");
}

// Nothing to assert: the test passes if the calls return.
TEST(Notify, ASocketNobodyListensOnIsNoError) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent/zorlin-notify", 1);
  NotifyReady();
  NotifyAlive();
  NotifyStopping();
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, WatchdogTimeoutIsTheManagersForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    std::chrono::microseconds want;
  } cases[] = {
      {nullptr, "", 0us},
      {"3000000", "", 3s},
      {"3000000", self, 3s},
      {"3000000", "1", 0us},  // meant for another process (a parent that exec'd us keeps it)
      {"0", "", 0us},
      {"soon", "", 0us},
  };
  // Each case sets or clears both variables, so no value carries over into the next case.
  for (const auto& c : cases) {
    if (c.usec != nullptr) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (!c.pid.empty()) {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(WatchdogTimeout(), c.want) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace zorlin::connector
