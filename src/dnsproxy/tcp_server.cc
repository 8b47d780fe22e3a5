// The TCP server: connections accepted, within the bound on how many stay open.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "dnsproxy/serving.h"
#include "dnsproxy/sockets.h"
#include "dnsproxy/tcp_connection.h"
#include "log/log.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
// Builds the listening acceptor from a close-on-exec socket; after any failure the descriptor is
// closed, directly or through the acceptor, so none stays open.
util::Status DnsProxy::Serving::ListenTcp(const asio::ip::address& ip, std::uint16_t port) {
  const tcp::endpoint ep(ip, port);
  const int fd = CloexecSocket(ep.protocol().family(), SOCK_STREAM);
  if (fd < 0) return util::Errorf("socket: %s", util::Errno(errno));
  boost::system::error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("socket: " + ErrorText(ec));
  }
  // Connections of a stopped proxy in TIME_WAIT must not keep its successor from binding.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Bind runs only if setting the option succeeded, so the one check below reports either failure
  // under "bind".
  if (!ec) acceptor.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return util::Fail("bind: " + ErrorText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return util::Fail("listen: " + ErrorText(ec));
  }
  return {};
}

void DnsProxy::Serving::Accept() {
  // accept4 by hand: the accepted descriptor must be close-on-exec from its first instant.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    // After stopping or closing, the handler returns without waiting again, which ends the accept
    // loop.
    if (stopping || !acceptor.is_open()) return;
    if (!ec) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // A successful accept resets the backoff, so the next failure starts again from
        // timings.acceptRetry.
        acceptDelay = std::chrono::milliseconds(0);
        tcp::socket sock(io);
        boost::system::error_code aerr;
        sock.assign(acceptor.local_endpoint().protocol(), fd, aerr);
        if (aerr) {
          ::close(fd);
        } else {
          AdmitConnection(std::move(sock));
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        AcceptLater(errno);
        return;
      }
    }
    Accept();
  });
}

void DnsProxy::Serving::AcceptLater(int err) {
  // Doubling, then clamping: from zero the first delay is acceptRetry; with 10 ms and a 1 s
  // maximum it runs 10, 20, 40 … 640, 1000, 1000 ms.
  acceptDelay = std::clamp(acceptDelay * 2, timings.acceptRetry, timings.acceptRetryMax);
  ++acceptFailures;
  const auto now = std::chrono::steady_clock::now();
  // At most one warning per acceptReport interval; the count covers the failures since the last
  // warning, this one included.
  if (!acceptReported || now - *acceptReported >= timings.acceptReport) {
    log::Warn("accepting DNS connections: %s (%d tries since the last report); trying again "
              "in %v",
              util::ErrnoText(err), acceptFailures, acceptDelay);
    acceptReported = now;
    acceptFailures = 0;
  }
  acceptRetry.expires_after(acceptDelay);
  acceptRetry.async_wait([this](const boost::system::error_code& e) {
    if (!e && !stopping) Accept();
  });
}

void DnsProxy::Serving::AdmitConnection(tcp::socket sock) {
  // At the limit, the connection with the oldest lastQuery among those whose Owed() is false is
  // closed to make room; if all are Owed(), the new socket is closed instead.
  if (conns.size() >= kMaxTcpConnections) {
    std::shared_ptr<TcpConn> oldest;
    for (const auto& c : conns) {
      if (!c->Owed() && (!oldest || c->lastQuery < oldest->lastQuery)) oldest = c;
    }
    if (!oldest) {
      boost::system::error_code ignored;
      sock.close(ignored);
      return;
    }
    oldest->Close();
  }
  auto c = std::make_shared<TcpConn>(*this, std::move(sock));
  conns.insert(c);
  c->ReadLength();
}

}  // namespace zorlin::dnsproxy
