#include "dnsproxy/upstream_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <span>

#include "dnsproxy/sockets.h"
#include "dnsproxy/wire_buffers.h"
#include "metrics/counters.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMinAnswerSize = 512;
constexpr std::uint8_t kFlagTruncated = 0x02;  // in the third header byte

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The reply for an answer that came cut: the upstream's flags and response code with TC set,
// the request's identifier and question, no records.
std::vector<std::uint8_t> TruncatedReply(const Message& request,
                                         std::span<const std::uint8_t, kHeaderSize> header) {
  std::vector<std::uint8_t> r = FailureReply(request);
  r[2] = header[2] | kFlagTruncated;
  r[3] = header[3];
  return r;
}

}  // namespace

void DnsProxy::Serving::Exchange::Run() {
  id = request->Id();
  const std::uint16_t offer = request->EdnsUdpSize();
  answer = TakeWireBuffer();
  answer.resize(offer >= kMinAnswerSize ? offer : kMinAnswerSize);
  auto u = s.TakeUpstreamSocket(id);
  if (!u) {
    Finish(util::Fail(u.error()));
    return;
  }
  up = std::move(*u);
  start = std::chrono::steady_clock::now();
  s.Expect(shared_from_this());
  Send(request->Wire());
}

void DnsProxy::Serving::Exchange::RunStream() {
  id = request->Id();
  const tcp::endpoint to(s.upstream->address(), s.upstream->port());
  const int fd = CloexecSocket(to.protocol().family(), SOCK_STREAM);
  if (fd < 0) {
    Finish(util::Errorf("socket: %s", util::Errno(errno)));
    return;
  }
  stream = std::make_unique<tcp::socket>(s.io);
  boost::system::error_code ec;
  stream->assign(to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    Finish(util::Fail("socket: " + ErrorText(ec)));
    return;
  }
  start = std::chrono::steady_clock::now();
  s.Expect(shared_from_this());
  const std::vector<std::uint8_t>& q = request->Wire();
  framed.reserve(q.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(q.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(q.size() & 0xFF));
  framed.insert(framed.end(), q.begin(), q.end());
  stream->async_connect(to, [self = shared_from_this()](const boost::system::error_code& e) {
    if (self->finished) return;
    if (e) {
      self->Finish(util::Fail("dial: " + ErrorText(e)));
      return;
    }
    asio::async_write(*self->stream, asio::buffer(self->framed),
                      [self](const boost::system::error_code& we, std::size_t) {
                        if (self->finished) return;
                        if (we) {
                          self->Finish(util::Fail("write: " + ErrorText(we)));
                          return;
                        }
                        self->ReadStreamLength();
                      });
  });
}

void DnsProxy::Serving::Exchange::ReadStreamLength() {
  asio::async_read(*stream, asio::buffer(length),
                   [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                     if (self->finished) return;
                     if (e) {
                       self->Finish(util::Fail("read: " + ErrorText(e)));
                       return;
                     }
                     self->answer.assign(
                         static_cast<std::size_t>(self->length[0]) << 8 | self->length[1], 0);
                     self->ReadStreamBody();
                   });
}

void DnsProxy::Serving::Exchange::ReadStreamBody() {
  asio::async_read(*stream, asio::buffer(answer),
                   [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                     if (self->finished) return;
                     if (e) {
                       self->Finish(util::Fail("read: " + ErrorText(e)));
                       return;
                     }
                     if (self->answer.size() < kHeaderSize) {
                       self->Finish(util::Fail("short answer"));
                       return;
                     }
                     if (Get16(self->answer, 0) != self->id) {
                       self->Finish(util::Fail("answer for another query"));
                       return;
                     }
                     const auto rtt = std::chrono::steady_clock::now() - self->start;
                     auto m = Message::Parse(std::move(self->answer));
                     if (!m) {
                       self->Finish(util::Fail(m.error()));
                       return;
                     }
                     self->Finish(Answer{std::move(*m), rtt});
                   });
}

void DnsProxy::Serving::Exchange::Send(const std::vector<std::uint8_t>& query) {
  const ssize_t n = ::send(up->sock.native_handle(), query.data(), query.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    // The answer wait starts now, which the deadline set at the start of the exchange, at
    // most a send call earlier, stands for.
    Receive();
    return;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    Finish(util::Errorf("write: %s", util::Errno(errno)));
    return;
  }
  // A full send buffer: wait for room within the send limit, then the answer limit anew.
  auto copy = std::make_shared<std::vector<std::uint8_t>>(query);
  up->sock.async_wait(udp::socket::wait_write, [self = shared_from_this(), copy](
                                                   const boost::system::error_code& ec) {
    if (self->finished) return;
    if (ec) {
      self->Finish(util::Fail("write: " + ErrorText(ec)));
      return;
    }
    self->s.Unexpect(*self);
    self->s.Expect(self);
    self->Send(*copy);
  });
}

void DnsProxy::Serving::Exchange::Receive() {
  up->sock.async_wait(udp::socket::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (self->finished) return;
                        if (ec) {
                          self->Finish(util::Fail("read: " + ErrorText(ec)));
                          return;
                        }
                        self->ReadAnswer();
                      });
}

void DnsProxy::Serving::Exchange::ReadAnswer() {
  const ssize_t n = ::recv(up->sock.native_handle(), answer.data(), answer.size(),
                           MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      Receive();
      return;
    }
    Finish(util::Errorf("read: %s", util::Errno(errno)));
    return;
  }
  const auto size = static_cast<std::size_t>(n);
  OnAnswer(std::min(size, answer.size()), size > answer.size());
}

void DnsProxy::Serving::Exchange::OnAnswer(std::size_t n, bool cut) {
  if (n < kHeaderSize) {
    Finish(util::Fail("short answer"));
    return;
  }
  if (Get16(answer, 0) != id) {
    Receive();
    return;
  }
  const auto rtt = std::chrono::steady_clock::now() - start;
  // The exchange is over: the socket can serve the next one.
  s.GiveBack(std::move(up));
  answer.resize(n);
  // An answer that did not fit the size the requester offered, or that the name server
  // marked truncated, goes back as what it is: the requester then asks again over TCP. The
  // upstream's own truncated text may stop inside a record; the requester gets a well-formed
  // one that keeps the upstream's flags and response code.
  const bool truncated = cut || (answer[2] & kFlagTruncated) != 0;
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy_n(answer.begin(), kHeaderSize, header.begin());
  if (!cut) {
    auto m = Message::Parse(std::move(answer));
    if (m) {
      Finish(Answer{std::move(*m), rtt});
      return;
    }
    if (!truncated) {
      Finish(util::Fail(m.error()));
      return;
    }
  }
  auto stand_in = Message::Parse(TruncatedReply(*request, header));
  if (!stand_in) {
    Finish(util::Fail(stand_in.error()));
    return;
  }
  Finish(Answer{std::move(*stand_in), rtt});
}

void DnsProxy::Serving::Exchange::Finish(util::Result<Answer> result) {
  if (finished) return;
  finished = true;
  --s.inFlight;
  auto self = shared_from_this();
  s.Unexpect(*this);
  // A socket still held here may yet receive an answer that is late for this exchange; it
  // must not meet the next one.
  if (up) {
    boost::system::error_code ignored;
    up->sock.close(ignored);
  }
  if (stream) {
    boost::system::error_code ignored;
    stream->close(ignored);
  }
  metrics::Counters& m = metrics::Get();
  if (result) {
    m.dns_answers.Add();
    m.dns_upstream_latency.Observe(result->rtt);
  } else {
    m.dns_servfails[metrics::kUpstreamFailure].Add();
  }
  done(*writer, *request, std::move(result));
}

}  // namespace zorlin::dnsproxy
