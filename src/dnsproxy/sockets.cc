/*
 * Gives Boost error codes as text, using the errno text for system-category codes, and opens
 * sockets with close-on-exec and non-blocking set at creation.
 */
#include "dnsproxy/sockets.h"

#include <sys/socket.h>

#include <string>

#include "util/error.h"

namespace zorlin::dnsproxy {

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  return ec.message();
}

int CloexecSocket(int family, int type) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace zorlin::dnsproxy
