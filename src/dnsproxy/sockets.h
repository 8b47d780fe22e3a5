#pragma once

// The proxy's new sockets and the texts of their errors.

#include <boost/system/error_code.hpp>
#include <string>

namespace zorlin::dnsproxy {

std::string ErrorText(const boost::system::error_code& ec);

// Sockets that no child process (iptables, a login shell) may inherit: a child holding port 53
// would keep the next proxy from binding it.
int CloexecSocket(int family, int type);

}  // namespace zorlin::dnsproxy
