/*
 * Tells whether the kernel offers WireGuard by asking the generic netlink controller for a family
 * named "wireguard". It sends one acknowledged request and reads replies until the kernel
 * acknowledges it or reports an error. An unknown family gives false, and any socket or protocol
 * failure gives an error.
 */
#include "connector/mode.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/message_format.h"

namespace zorlin::connector {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

}  // namespace

util::Result<bool> IsKernelModeSupported() {
  // SOCK_CLOEXEC keeps the descriptor out of child processes. The unique_ptr closes the socket on
  // every return path.
  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC));
  if (!nl) return util::Errorf("netlink socket: %s", util::Errno(errno));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return util::Errorf("netlink bind: %s", util::Errno(errno));
  }

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  // NLM_F_ACK makes the kernel end the exchange with an acknowledgement, which is what ends the
  // read loop on success.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  const unsigned seq = 1;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "wireguard");

  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return util::Errorf("netlink send: %s", util::Errno(errno));
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  // The family description and the acknowledgement may come in separate reads, so reading goes on
  // until mnl_cb_run reports a stop or an error.
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Errorf("netlink receive: %s", util::Errno(errno));
    }
    // The family's description is not needed, only whether the kernel found it.
    const int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, nullptr, nullptr);
    if (rc == MNL_CB_ERROR) {
      // ENOENT is how the controller reports an unregistered family.
      if (errno == ENOENT) return false;
      return util::Errorf("generic netlink family lookup: %s", util::Errno(errno));
    }
    if (rc == MNL_CB_STOP) return true;
  }
}

}  // namespace zorlin::connector
