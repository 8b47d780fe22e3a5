#pragma once

// Runs a test body on a thread of its own in a fresh network namespace with only its loopback
// up. The namespace belongs to that thread and the sockets and devices made in it: nothing
// links it to the host's, and it goes away with them, also when the body fails.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace zorlin::wg::testing {

// Empty when the body ran, else why it could not (not root, no namespaces).
inline std::string InFreshNetns(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::geteuid() != 0) {
      why = "needs root";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP;
    const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) {
      why = "cannot bring lo up";
      return;
    }
    body();
  });
  t.join();
  return why;
}

}  // namespace zorlin::wg::testing
