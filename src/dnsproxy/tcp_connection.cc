/*
 * Serves one requester's TCP connection. Each query is read as a two-byte big-endian length and
 * then a body. The body is dispatched with a TcpWriter, which calls Reply once, or calls
 * Unanswered when it is destroyed unwritten; either way the connection's inflight count goes down.
 * Replies are framed and queued in out, and WriteNext writes them one at a time. Resume restarts
 * reading once both pipeline bounds allow it. The phase and writes counters turn stale timer
 * handlers into no-ops. Close runs only once and removes the connection from the server's set.
 */
#include "dnsproxy/tcp_connection.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Queries of one connection being answered at once or answered and not yet sent, and the bytes
// of those unsent answers; reading pauses above either. A client that stops reading its answers
// keeps no more than that.
constexpr std::size_t kTcpPipeline = 64;
// 256 KiB of framed answers waiting to be written.
constexpr std::size_t kTcpQueuedBytes = 256 * 1024;

}  // namespace

class DnsProxy::Serving::TcpWriter final : public ReplyWriter {
public:
  explicit TcpWriter(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  // A writer dropped without replying still frees its pipeline slot, so reading can resume.
  ~TcpWriter() override {
    if (!written_) c_->Unanswered();
  }
  void WriteMsg(std::vector<std::uint8_t> wire) override {
    // Only the first reply counts, so each writer lowers inflight exactly once, either here or in
    // its destructor.
    if (written_) return;
    written_ = true;
    c_->Reply(std::move(wire));
  }
  asio::any_io_executor Executor() override { return c_->s.io.get_executor(); }
  bool Stream() const override { return true; }

private:
  std::shared_ptr<TcpConn> c_;
  bool written_ = false;
};

void DnsProxy::Serving::TcpConn::Arm(std::chrono::steady_clock::duration d) {
  // Cancelling a timer does not stop a handler that is already queued. The new phase value makes
  // any earlier handler return without acting.
  const unsigned p = ++phase;
  timer.expires_after(d);
  timer.async_wait([self = shared_from_this(), p](const boost::system::error_code& ec) {
    if (ec || p != self->phase || self->closed) return;
    self->OnTimer();
  });
}

void DnsProxy::Serving::TcpConn::OnTimer() {
  // Quiet between queries while answers are still owed is not idleness.
  if (awaitingLength && (inflight > 0 || writing)) {
    Arm(s.timings.tcpIdle);
    return;
  }
  Close();
}

void DnsProxy::Serving::TcpConn::ReadLength() {
  if (closed) return;
  reading = true;
  awaitingLength = true;
  Arm(s.timings.tcpIdle);
  asio::async_read(sock, asio::buffer(length),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->OnLength(ec);
                   });
}

void DnsProxy::Serving::TcpConn::OnLength(const boost::system::error_code& ec) {
  if (closed) return;
  if (ec) {
    Close();
    return;
  }
  // Bytes 0x01 0x2C give 300.
  const std::size_t n = static_cast<std::size_t>(length[0]) << 8 | length[1];
  if (n == 0) {
    Close();
    return;
  }
  awaitingLength = false;
  body.assign(n, 0);
  // Once the length is in, the body must arrive within tcpRead rather than the idle span.
  Arm(s.timings.tcpRead);
  asio::async_read(sock, asio::buffer(body),
                   [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                     self->OnBody(e);
                   });
}

void DnsProxy::Serving::TcpConn::Resume() {
  // With kTcpPipeline at 64, 63 queries in flight and none queued allow one more read; 64 pauses
  // reading until a reply is written or dropped.
  if (!closed && !reading && inflight + out.size() < kTcpPipeline &&
      queuedBytes < kTcpQueuedBytes) {
    ReadLength();
  }
}

void DnsProxy::Serving::TcpConn::Reply(std::vector<std::uint8_t> wire) {
  // The count is lowered before the closed check, so it stays balanced for replies that arrive
  // late.
  --inflight;
  if (closed || s.stopping) return;
  // An answer too long for a two-byte prefix is dropped, but its slot is still freed.
  if (wire.size() > 0xFFFF) {
    Resume();
    return;
  }
  auto framed = std::make_shared<std::vector<std::uint8_t>>();
  framed->reserve(wire.size() + 2);
  framed->push_back(static_cast<std::uint8_t>(wire.size() >> 8));
  framed->push_back(static_cast<std::uint8_t>(wire.size() & 0xFF));
  framed->insert(framed->end(), wire.begin(), wire.end());
  queuedBytes += framed->size();
  out.push_back(std::move(framed));
  // Only one async_write runs at a time; its handler starts the next one.
  if (!writing) WriteNext();
  Resume();
}

void DnsProxy::Serving::TcpConn::Unanswered() {
  --inflight;
  Resume();
}

void DnsProxy::Serving::TcpConn::WriteNext() {
  writing = true;
  // This number ties the timer to this write, so a timer left from an earlier, finished write
  // cannot close the connection.
  const unsigned w = ++writes;
  writeTimer.expires_after(s.timings.tcpWrite);
  writeTimer.async_wait([self = shared_from_this(), w](const boost::system::error_code& ec) {
    if (!ec && !self->closed && self->writing && self->writes == w) self->Close();
  });
  asio::async_write(
      sock, asio::buffer(*out.front()),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (self->closed) return;
        if (ec) {
          self->Close();
          return;
        }
        self->queuedBytes -= self->out.front()->size();
        self->out.pop_front();
        if (self->out.empty()) {
          self->writing = false;
          self->writeTimer.cancel();
        } else {
          self->WriteNext();
        }
        self->Resume();
      });
}

void DnsProxy::Serving::TcpConn::Close() {
  if (closed) return;
  closed = true;
  timer.cancel();
  writeTimer.cancel();
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  out.clear();
  // This drops the server's reference. Pending handlers hold their own references, so the object
  // lives until they run and see closed.
  s.conns.erase(shared_from_this());
}

void DnsProxy::Serving::TcpConn::OnBody(const boost::system::error_code& ec) {
  if (closed) return;
  if (ec) {
    Close();
    return;
  }
  // The query is counted before Dispatch, so a reply or a dropped writer always finds it counted.
  ++inflight;
  reading = false;
  // The body is in, so its read deadline is over. Should reading pause now, the connection is
  // owed answers, and each of those is bounded by its exchange's or its write's own deadline.
  ++phase;
  timer.cancel();
  // Connections are ordered by how recently they brought a query, using one shared counter.
  lastQuery = ++s.connectionEvents;
  s.Dispatch(std::move(body), std::make_shared<TcpWriter>(shared_from_this()));
  body.clear();
  // Reading of the next length may start at once, so queries are pipelined while earlier ones are
  // still being answered.
  Resume();
}

}  // namespace zorlin::dnsproxy
