/*
 * Watches one network interface's up flag and MTU. Open binds a netlink route socket to link
 * notifications, creates an eventfd for Shutdown and reads the starting state by ioctl. Wait
 * blocks on both descriptors and returns the new state only when it differs from the last one. It
 * returns an empty optional when Shutdown was called or the interface went away, and an error
 * otherwise. Shutdown's eventfd write stays readable, so every later Wait also returns at once.
 */
#include "wg/link_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zorlin::wg {
namespace {

util::Error SystemError(std::string_view what, int err) {
  return util::Error(fmt::format("{}: {}", what, util::ErrnoText(err)), err);
}

// The interface's up state and MTU; the caller has checked that it exists.
util::Result<LinkState> ReadState(const std::string& interface) {
  // Any datagram socket serves as the handle for interface ioctls.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return util::Fail(SystemError("socket", errno));
  ifreq ifr{};
  // Copies at most IFNAMSIZ - 1 characters, so the zeroed ifr keeps a terminating zero.
  std::strncpy(ifr.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  int err = errno;
  LinkState state;
  state.up = (ifr.ifr_flags & IFF_UP) != 0;
  // The trailing space separates the name appended on failure, as in "SIOCGIFMTU wg0".
  const char* what = "SIOCGIFFLAGS ";
  if (rc == 0) {
    rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    err = errno;
    state.mtu = static_cast<std::uint32_t>(ifr.ifr_mtu);
    what = "SIOCGIFMTU ";
  }
  ::close(s);
  if (rc != 0) return util::Fail(SystemError(what + interface, err));
  return state;
}

// The state a link message says, over `state`; IFLA_MTU is in every full link message.
LinkState FromMessage(const nlmsghdr* h, LinkState state) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  state.up = (info->ifi_flags & IFF_UP) != 0;
  // The attributes follow the ifinfomsg, and left is their byte count for the RTA walk.
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::memcpy(&state.mtu, RTA_DATA(a), sizeof state.mtu);
    }
  }
  return state;
}

}  // namespace

util::Result<std::unique_ptr<LinkWatch>> LinkWatch::Open(const std::string& interface) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return util::Fail(SystemError("netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Joining RTMGRP_LINK delivers link changes for every interface; Wait filters them by index.
  local.nl_groups = RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(SystemError("netlink bind", err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return util::Fail(SystemError("eventfd", err));
  }
  const unsigned index = ::if_nametoindex(interface.c_str());
  // if_nametoindex gives 0 for an unknown name, with errno set.
  auto state = index == 0 ? util::Result<LinkState>(util::Fail(SystemError(interface, errno)))
                          : ReadState(interface);
  if (!state) {
    ::close(fd);
    ::close(wake);
    return util::Fail(state.error());
  }
  return std::unique_ptr<LinkWatch>(new LinkWatch(fd, wake, static_cast<int>(index), *state));
}

LinkWatch::~LinkWatch() {
  ::close(fd_);
  ::close(wake_);
}

void LinkWatch::Shutdown() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

util::Result<std::optional<LinkState>> LinkWatch::Wait() {
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Fail(SystemError("poll", errno));
    }
    // Shutdown is checked first and wins over pending link messages.
    if (fds[1].revents != 0) return std::optional<LinkState>();
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // The socket is non-blocking, so EAGAIN just means nothing was there to read; poll again.
      if (errno == EINTR || errno == EAGAIN) continue;
      // Messages were lost: the state read afresh is the one that counts.
      if (errno == ENOBUFS) {
        char name[IF_NAMESIZE] = {};
        // No name for the index means the interface is gone, which is reported as for RTM_DELLINK.
        if (::if_indextoname(static_cast<unsigned>(index_), name) == nullptr) {
          return std::optional<LinkState>();
        }
        auto state = ReadState(name);
        if (!state) return util::Fail(state.error());
        if (*state != state_) {
          state_ = *state;
          return std::optional<LinkState>(state_);
        }
        continue;
      }
      return util::Fail(SystemError("netlink recv", errno));
    }
    const LinkState before = state_;
    int len = static_cast<int>(n);
    // One recv can carry several messages. They are folded into state_ and only the net change
    // counts, so up then down in one batch returns nothing.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      // A message too short to hold an ifinfomsg is skipped before it is read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      if (info->ifi_index != index_) continue;
      if (h->nlmsg_type == RTM_DELLINK) return std::optional<LinkState>();
      state_ = FromMessage(h, state_);
    }
    if (state_ != before) return std::optional<LinkState>(state_);
  }
}

}  // namespace zorlin::wg
