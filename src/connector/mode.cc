#include "connector/mode.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/message_format.h"

namespace zorlin::connector {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

util::Error Errno(const char* what) {
  return util::Error(util::Sprintf("%s: %s", what, std::string(std::strerror(errno))));
}

}  // namespace

util::Result<bool> IsKernelModeSupported() {
  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC));
  if (!nl) return std::unexpected(Errno("netlink socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return std::unexpected(Errno("netlink bind"));
  }

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "wireguard");

  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return std::unexpected(Errno("netlink send"));
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("netlink receive"));
    }
    // The family's description is not needed, only whether the kernel found it.
    const int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) {
      if (errno == ENOENT) return false;
      return std::unexpected(Errno("generic netlink family lookup"));
    }
    if (rc == MNL_CB_STOP) return true;
  }
}

}  // namespace zorlin::connector
