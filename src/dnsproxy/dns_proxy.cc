#include "dnsproxy/dns_proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <string_view>

#include "dnsproxy/admission.h"
#include "log/log.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kUdpRequestSize = 512;
constexpr std::size_t kMinAnswerSize = 512;
constexpr std::uint8_t kFlagTruncated = 0x02;  // in the third header byte
// A client may keep a connection for several queries; one that goes quiet, or stalls inside a
// message, gives its slot back.
constexpr auto kTcpIdle = 8s;
constexpr auto kTcpRead = 2s;
// Queries of one connection being answered at once or answered and not yet sent, and the bytes
// of those unsent answers; reading pauses above either. A client that stops reading its answers
// keeps no more than that, and loses the connection when one answer has waited kTcpWrite.
constexpr std::size_t kTcpPipeline = 64;
constexpr std::size_t kTcpQueuedBytes = 256 * 1024;
constexpr auto kTcpWrite = 5s;
// Bounds under a flood, with the daemon's 1,024 descriptors in mind: exchanges with the name
// server in flight (one socket each; idle upstream sockets count against the same bound), and
// TCP connections of requesters. Queries beyond the first bound get SERVFAIL at once; a
// connection beyond the second takes the place of the one that has waited longest without a
// query owed to it, or is closed when every connection has one.
constexpr std::size_t kMaxExchanges = 256;
constexpr std::size_t kMaxTcpConnections = 128;
constexpr auto kRefusedReport = 1s;
// Out of descriptors: accepting again at once would spin.
constexpr auto kAcceptRetry = 100ms;
// Datagrams taken from the listening socket per system call, and calls per wakeup before the
// upstream answers and timers get their turn.
constexpr std::size_t kUdpBatch = 32;
constexpr int kUdpBatchesPerTurn = 4;
// Upstream sockets kept open between exchanges. A socket serves this many exchanges, one at a
// time, and is then replaced: an off-path forger must then guess a moving source port as it had
// to when every exchange had a socket of its own, while the socket, connect and epoll set-up is
// paid once per that many queries.
constexpr unsigned kUpstreamSocketUses = 64;

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  return ec.message();
}

// Sockets that no child process (iptables, a login shell) may inherit: a child holding port 53
// would keep the next proxy from binding it.
int CloexecSocket(int family, int type) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

struct Answer {
  Message message;
  std::chrono::nanoseconds rtt;
};

// The reply for an answer that came cut: the upstream's flags and response code with TC set,
// the request's identifier and question, no records.
std::vector<std::uint8_t> TruncatedReply(const Message& request,
                                         std::span<const std::uint8_t, kHeaderSize> header) {
  std::vector<std::uint8_t> r = FailureReply(request);
  r[2] = header[2] | kFlagTruncated;
  r[3] = header[3];
  return r;
}

util::Result<asio::ip::address> ParseIP(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return util::Errorf("invalid IP address %q", host);
  return a;
}

}  // namespace

// ---- The servers, their connections and the upstream exchanges: all on the I/O thread ----

struct DnsProxy::Serving {
  class UdpWriter;
  class TcpWriter;
  struct TcpConn;
  struct Exchange;

  Serving(DnsProxy& p, Client c) : proxy(p), client(c) {}

  util::Status ListenUdp(const asio::ip::address& ip, std::uint16_t port);
  util::Status ListenTcp(const asio::ip::address& ip, std::uint16_t port);
  void ReceiveUdp();
  void Accept();
  void ReadUdpBatches();
  void Dispatch(std::vector<std::uint8_t> wire, std::shared_ptr<ReplyWriter> w);
  // A query that came over TCP goes upstream over TCP: its answer may be larger than any
  // datagram, and its requester cannot retry on another transport.
  void Forward(std::shared_ptr<const Message> request, bool stream,
               std::function<void(util::Result<Answer>)> done);
  void Shutdown();
  void SendUdp(std::vector<std::uint8_t> wire, const udp::endpoint& peer);

  // A socket connected to the name server; the idle ones wait in idleUpstream.
  struct UpstreamSocket {
    explicit UpstreamSocket(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    // The identifiers of the exchanges it served. A datagram that comes after its exchange ended
    // (an upstream that answers twice) would be taken for the answer of a later exchange with the
    // same identifier; a socket never serves an identifier twice, so it is skipped instead.
    std::vector<std::uint16_t> ids;
  };
  util::Result<std::unique_ptr<UpstreamSocket>> TakeUpstreamSocket(std::uint16_t id);
  void GiveBack(std::unique_ptr<UpstreamSocket> u);
  void QueueUdpReply(std::vector<std::uint8_t> wire, const udp::endpoint& peer);
  void FlushUdpReplies();

  // Every exchange waits for the same span, so the exchanges in order of their start are also in
  // order of their deadlines and one timer for the earliest serves them all.
  void Expect(const std::shared_ptr<Exchange>& x);
  void Unexpect(Exchange& x);
  void ArmDeadlines();
  void OnDeadlines();

  DnsProxy& proxy;
  const Client client;
  asio::io_context io;
  udp::socket udpSocket{io};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  util::Result<udp::endpoint> upstream = util::Fail("no upstream");
  bool stopping = false;
  std::array<std::array<std::uint8_t, kUdpRequestSize>, kUdpBatch> udpBufs{};
  std::array<sockaddr_storage, kUdpBatch> udpPeers{};
  std::array<iovec, kUdpBatch> udpIovs{};
  std::array<mmsghdr, kUdpBatch> udpMsgs{};
  std::set<std::shared_ptr<TcpConn>> conns;
  std::list<std::shared_ptr<Exchange>> exchanges;  // by deadline
  asio::steady_timer deadlineTimer{io};
  bool deadlineArmed = false;
  std::vector<std::unique_ptr<UpstreamSocket>> idleUpstream;
  std::size_t inFlight = 0;  // exchanges started and not finished
  // Queries refused for the bound on exchanges, reported once per kRefusedReport.
  std::uint64_t refused = 0;
  asio::steady_timer refusedTimer{io};
  bool refusedReportArmed = false;
  void NoteRefused();
  void ReportRefused();
  void AdmitConnection(tcp::socket sock);
  std::uint64_t connectionEvents = 0;
  // Replies made while handling one batch of ready events leave in one system call.
  struct PendingReply {
    std::vector<std::uint8_t> wire;
    udp::endpoint peer;
  };
  std::vector<PendingReply> udpReplies;
  bool udpFlushPosted = false;
};

class DnsProxy::Serving::UdpWriter final : public ReplyWriter {
public:
  UdpWriter(Serving& s, udp::endpoint peer) : s_(s), peer_(peer) {}
  void WriteMsg(std::vector<std::uint8_t> wire) override {
    if (written_ || s_.stopping || !s_.udpSocket.is_open()) return;
    written_ = true;
    s_.QueueUdpReply(std::move(wire), peer_);
  }
  asio::any_io_executor Executor() override { return s_.io.get_executor(); }

private:
  Serving& s_;
  udp::endpoint peer_;
  bool written_ = false;
};

struct DnsProxy::Serving::TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(Serving& owner, tcp::socket accepted)
      : s(owner), sock(std::move(accepted)), timer(owner.io), writeTimer(owner.io),
        lastQuery(++owner.connectionEvents) {}

  void Arm(std::chrono::steady_clock::duration d) {
    const unsigned p = ++phase;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), p](const boost::system::error_code& ec) {
      if (ec || p != self->phase || self->closed) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    // Quiet between queries while answers are still owed is not idleness.
    if (awaitingLength && (inflight > 0 || writing)) {
      Arm(kTcpIdle);
      return;
    }
    Close();
  }

  void ReadLength() {
    if (closed) return;
    reading = true;
    awaitingLength = true;
    Arm(kTcpIdle);
    asio::async_read(sock, asio::buffer(length),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       self->OnLength(ec);
                     });
  }

  void OnLength(const boost::system::error_code& ec) {
    if (closed) return;
    if (ec) {
      Close();
      return;
    }
    const std::size_t n = static_cast<std::size_t>(length[0]) << 8 | length[1];
    if (n == 0) {
      Close();
      return;
    }
    awaitingLength = false;
    body.assign(n, 0);
    Arm(kTcpRead);
    asio::async_read(sock, asio::buffer(body),
                     [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                       self->OnBody(e);
                     });
  }

  void OnBody(const boost::system::error_code& ec);

  void Resume() {
    if (!closed && !reading && inflight + out.size() < kTcpPipeline &&
        queuedBytes < kTcpQueuedBytes) {
      ReadLength();
    }
  }

  void Reply(std::vector<std::uint8_t> wire) {
    --inflight;
    if (closed || s.stopping) return;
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
    if (!writing) WriteNext();
    Resume();
  }

  void Unanswered() {
    --inflight;
    Resume();
  }

  void WriteNext() {
    writing = true;
    const unsigned w = ++writes;
    writeTimer.expires_after(kTcpWrite);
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

  // Whether nothing is owed to the requester: closing the connection loses no answer.
  bool Owed() const { return inflight > 0 || !out.empty(); }

  void Close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    writeTimer.cancel();
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    out.clear();
    s.conns.erase(shared_from_this());
  }

  Serving& s;
  tcp::socket sock;
  asio::steady_timer timer;
  asio::steady_timer writeTimer;
  std::array<std::uint8_t, 2> length{};
  std::vector<std::uint8_t> body;
  std::deque<std::shared_ptr<std::vector<std::uint8_t>>> out;
  std::size_t queuedBytes = 0;
  unsigned phase = 0;
  unsigned writes = 0;
  std::uint64_t lastQuery;  // when the connection last brought a query, in connection events
  std::size_t inflight = 0;
  bool reading = false;
  bool awaitingLength = false;
  bool writing = false;
  bool closed = false;
};

class DnsProxy::Serving::TcpWriter final : public ReplyWriter {
public:
  explicit TcpWriter(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  ~TcpWriter() override {
    if (!written_) c_->Unanswered();
  }
  void WriteMsg(std::vector<std::uint8_t> wire) override {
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

void DnsProxy::Serving::TcpConn::OnBody(const boost::system::error_code& ec) {
  if (closed) return;
  if (ec) {
    Close();
    return;
  }
  ++inflight;
  reading = false;
  lastQuery = ++s.connectionEvents;
  s.Dispatch(std::move(body), std::make_shared<TcpWriter>(shared_from_this()));
  body.clear();
  Resume();
}

// One query sent on an upstream socket that serves nothing else meanwhile, and its answer
// awaited.
struct DnsProxy::Serving::Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(Serving& owner, std::shared_ptr<const Message> req,
           std::function<void(util::Result<Answer>)> then)
      : s(owner), request(std::move(req)), done(std::move(then)) {}

  void Run() {
    id = request->Id();
    const std::uint16_t offer = request->EdnsUdpSize();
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

  // Connecting, sending and the answer share the one limit that starts here.
  void RunStream() {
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

  void ReadStreamLength() {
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

  void ReadStreamBody() {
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

  void Send(const std::vector<std::uint8_t>& query) {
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

  void Receive() {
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

  // By hand rather than through the socket's receive: MSG_TRUNC tells a datagram larger than
  // the buffer from one that fits it.
  void ReadAnswer() {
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

  void OnAnswer(std::size_t n, bool cut) {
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

  void Finish(util::Result<Answer> result) {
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
    auto fn = std::move(done);
    fn(std::move(result));
  }

  Serving& s;
  std::shared_ptr<const Message> request;
  std::unique_ptr<UpstreamSocket> up;
  std::unique_ptr<tcp::socket> stream;
  std::function<void(util::Result<Answer>)> done;
  std::vector<std::uint8_t> framed;
  std::array<std::uint8_t, 2> length{};
  std::vector<std::uint8_t> answer;
  std::uint16_t id = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point deadline;
  std::list<std::shared_ptr<Exchange>>::iterator pos;
  bool expected = false;
  bool finished = false;
};

util::Result<std::unique_ptr<DnsProxy::Serving::UpstreamSocket>>
DnsProxy::Serving::TakeUpstreamSocket(std::uint16_t id) {
  // The most recently used first: its buffers are warm. A few looks, then a fresh socket.
  const std::size_t looks = std::min<std::size_t>(idleUpstream.size(), 4);
  for (std::size_t k = 0; k < looks; ++k) {
    const std::size_t i = idleUpstream.size() - 1 - k;
    auto& ids = idleUpstream[i]->ids;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    auto u = std::move(idleUpstream[i]);
    idleUpstream.erase(idleUpstream.begin() + static_cast<std::ptrdiff_t>(i));
    u->ids.push_back(id);
    return u;
  }
  const udp::endpoint& to = *upstream;
  const int fd = CloexecSocket(to.protocol().family(), SOCK_DGRAM);
  if (fd < 0) return util::Errorf("socket: %s", util::Errno(errno));
  auto u = std::make_unique<UpstreamSocket>(io);
  boost::system::error_code ec;
  u->sock.assign(to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("socket: " + ErrorText(ec));
  }
  u->sock.connect(to, ec);
  if (ec) return util::Fail("dial: " + ErrorText(ec));
  u->ids.reserve(kUpstreamSocketUses);
  u->ids.push_back(id);
  return u;
}

void DnsProxy::Serving::GiveBack(std::unique_ptr<UpstreamSocket> u) {
  // The socket still counts among those of the exchanges in flight.
  if (stopping || u->ids.size() >= kUpstreamSocketUses ||
      idleUpstream.size() + inFlight > kMaxExchanges) {
    return;
  }
  idleUpstream.push_back(std::move(u));
}

void DnsProxy::Serving::Expect(const std::shared_ptr<Exchange>& x) {
  x->deadline = std::chrono::steady_clock::now() + client.DialTimeout;
  x->pos = exchanges.insert(exchanges.end(), x);
  x->expected = true;
  ArmDeadlines();
}

void DnsProxy::Serving::Unexpect(Exchange& x) {
  if (!x.expected) return;
  x.expected = false;
  exchanges.erase(x.pos);
}

void DnsProxy::Serving::ArmDeadlines() {
  // An armed timer is never later than the earliest deadline, as later exchanges only add later
  // ones; when it fires early because that exchange is gone it arms itself again.
  if (deadlineArmed || exchanges.empty() || stopping) return;
  deadlineArmed = true;
  deadlineTimer.expires_at(exchanges.front()->deadline);
  deadlineTimer.async_wait([this](const boost::system::error_code& ec) {
    deadlineArmed = false;
    if (ec || stopping) return;
    OnDeadlines();
  });
}

void DnsProxy::Serving::OnDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  while (!exchanges.empty() && exchanges.front()->deadline <= now) {
    auto x = exchanges.front();
    x->Finish(util::Fail("i/o timeout"));
  }
  ArmDeadlines();
}

util::Status DnsProxy::Serving::ListenUdp(const asio::ip::address& ip, std::uint16_t port) {
  const udp::endpoint ep(ip, port);
  const int fd = CloexecSocket(ep.protocol().family(), SOCK_DGRAM);
  if (fd < 0) return util::Errorf("socket: %s", util::Errno(errno));
  boost::system::error_code ec;
  udpSocket.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("socket: " + ErrorText(ec));
  }
  // Bursts of queries must not be dropped by a default-sized buffer while the loop is busy; the
  // kernel caps the size, which is fine.
  udpSocket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
  udpSocket.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    udpSocket.close(ignored);
    return util::Fail("bind: " + ErrorText(ec));
  }
  return {};
}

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

void DnsProxy::Serving::ReceiveUdp() {
  udpSocket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (stopping || !udpSocket.is_open() || ec == asio::error::operation_aborted) return;
    ReadUdpBatches();
  });
}

void DnsProxy::Serving::ReadUdpBatches() {
  for (int turn = 0; turn < kUdpBatchesPerTurn; ++turn) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      udpIovs[i] = {udpBufs[i].data(), udpBufs[i].size()};
      udpMsgs[i] = {};
      udpMsgs[i].msg_hdr.msg_iov = &udpIovs[i];
      udpMsgs[i].msg_hdr.msg_iovlen = 1;
      udpMsgs[i].msg_hdr.msg_name = &udpPeers[i];
      udpMsgs[i].msg_hdr.msg_namelen = sizeof udpPeers[i];
    }
    const int n = ::recvmmsg(udpSocket.native_handle(), udpMsgs.data(), kUdpBatch, MSG_DONTWAIT,
                             nullptr);
    if (n <= 0) {
      // Nothing left (or an error queued by an ICMP message, which the call has now taken).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
      ReceiveUdp();
      return;
    }
    for (int i = 0; i < n && !stopping; ++i) {
      udp::endpoint peer;
      const std::size_t len = udpMsgs[i].msg_hdr.msg_namelen;
      if (len > peer.capacity()) continue;
      std::memcpy(peer.data(), &udpPeers[i], len);
      peer.resize(len);
      const std::uint8_t* data = udpBufs[i].data();
      Dispatch(std::vector<std::uint8_t>(data, data + udpMsgs[i].msg_len),
               std::make_shared<UdpWriter>(*this, peer));
    }
    if (stopping || !udpSocket.is_open()) return;
    if (static_cast<std::size_t>(n) < kUdpBatch) {
      ReceiveUdp();
      return;
    }
  }
  // Still more waiting: read on after what else is ready has run.
  asio::post(io, [this] {
    if (!stopping && udpSocket.is_open()) ReadUdpBatches();
  });
}

void DnsProxy::Serving::QueueUdpReply(std::vector<std::uint8_t> wire, const udp::endpoint& peer) {
  udpReplies.push_back({std::move(wire), peer});
  if (udpFlushPosted) return;
  udpFlushPosted = true;
  // Runs after the completions already queued, those of the same wakeup among them.
  asio::post(io, [this] {
    udpFlushPosted = false;
    FlushUdpReplies();
  });
}

void DnsProxy::Serving::FlushUdpReplies() {
  std::size_t done = 0;
  while (done < udpReplies.size() && !stopping && udpSocket.is_open()) {
    std::array<mmsghdr, kUdpBatch> msgs{};
    std::array<iovec, kUdpBatch> iovs{};
    const std::size_t n = std::min(kUdpBatch, udpReplies.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      auto& r = udpReplies[done + i];
      iovs[i] = {r.wire.data(), r.wire.size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = r.peer.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(r.peer.size());
    }
    const int sent = ::sendmmsg(udpSocket.native_handle(), msgs.data(), static_cast<unsigned>(n),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    // The first of the rest could not go: the others go one by one, each waiting for room or
    // dropped on its own error, as a lone reply would be.
    for (; done < udpReplies.size(); ++done) {
      SendUdp(std::move(udpReplies[done].wire), udpReplies[done].peer);
    }
  }
  udpReplies.clear();
}

void DnsProxy::Serving::SendUdp(std::vector<std::uint8_t> wire, const udp::endpoint& peer) {
  const ssize_t n = ::sendto(udpSocket.native_handle(), wire.data(), wire.size(), MSG_NOSIGNAL,
                             peer.data(), static_cast<socklen_t>(peer.size()));
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
  // A full send buffer: the reply waits for room rather than being lost.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(wire));
  udpSocket.async_send_to(asio::buffer(*buf), peer,
                          [buf](const boost::system::error_code&, std::size_t) {});
}

void DnsProxy::Serving::Accept() {
  // accept4 by hand: the accepted descriptor must be close-on-exec from its first instant.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (stopping || !acceptor.is_open()) return;
    if (!ec) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        tcp::socket sock(io);
        boost::system::error_code aerr;
        sock.assign(acceptor.local_endpoint().protocol(), fd, aerr);
        if (aerr) {
          ::close(fd);
        } else {
          AdmitConnection(std::move(sock));
        }
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptRetry.expires_after(kAcceptRetry);
        acceptRetry.async_wait([this](const boost::system::error_code& e) {
          if (!e && !stopping) Accept();
        });
        return;
      }
    }
    Accept();
  });
}

void DnsProxy::Serving::Dispatch(std::vector<std::uint8_t> wire, std::shared_ptr<ReplyWriter> w) {
  Admission a = Admit(std::move(wire));
  if (a.request) {
    proxy.handleDnsRequest(std::move(w), std::move(*a.request));
  } else if (!a.reply.empty()) {
    w->WriteMsg(std::move(a.reply));
  }
}

void DnsProxy::Serving::Forward(std::shared_ptr<const Message> request, bool stream,
                                std::function<void(util::Result<Answer>)> done) {
  if (stopping) {
    done(util::Fail("proxy stopped"));
    return;
  }
  if (!upstream) {
    done(util::Fail(upstream.error()));
    return;
  }
  if (inFlight >= kMaxExchanges) {
    NoteRefused();
    done(util::Fail("too many exchanges in flight"));
    return;
  }
  auto x = std::make_shared<Exchange>(*this, std::move(request), std::move(done));
  ++inFlight;
  if (stream) {
    x->RunStream();
  } else {
    x->Run();
  }
}

void DnsProxy::Serving::AdmitConnection(tcp::socket sock) {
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

void DnsProxy::Serving::NoteRefused() {
  ++refused;
  if (refusedReportArmed) return;
  refusedReportArmed = true;
  refusedTimer.expires_after(kRefusedReport);
  refusedTimer.async_wait([this](const boost::system::error_code& ec) {
    refusedReportArmed = false;
    if (!ec) ReportRefused();
  });
}

void DnsProxy::Serving::ReportRefused() {
  if (refused == 0) return;
  log::Warn("answered %d queries with SERVFAIL: %d queries were already waiting for the name "
            "server",
            refused, kMaxExchanges);
  refused = 0;
}

void DnsProxy::Serving::Shutdown() {
  if (stopping) return;
  stopping = true;
  refusedTimer.cancel();
  ReportRefused();
  boost::system::error_code ignored;
  udpSocket.close(ignored);
  acceptor.close(ignored);
  acceptRetry.cancel();
  proxy.MarkReleased();
  for (const auto& c : std::vector(conns.begin(), conns.end())) c->Close();
  deadlineTimer.cancel();
  idleUpstream.clear();
  for (const auto& x : std::vector(exchanges.begin(), exchanges.end())) {
    x->Finish(util::Fail("proxy stopped"));
  }
}

// ---- DnsProxy ----

DnsProxy::DnsProxy(Client client, std::shared_ptr<CancelSignal> ctx, std::string listenAddress,
                   std::string nameServerAddress)
    : client_(client),
      ctx_(std::move(ctx)),
      listenAddress_(std::move(listenAddress)),
      nameServerAddress_(std::move(nameServerAddress)) {}

DnsProxy::~DnsProxy() = default;

void DnsProxy::MarkReleased() {
  std::lock_guard lock(mu_);
  listening_ = false;
  changed_.notify_all();
}

void DnsProxy::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  Serving s(*this, client_);
  if (auto hp = SplitHostPort(nameServerAddress_); hp) {
    if (auto ip = ParseIP(hp->first); ip) {
      s.upstream = udp::endpoint(*ip, hp->second);
    } else {
      s.upstream = util::Fail(ip.error());
    }
  } else {
    s.upstream = util::Fail(hp.error());
  }

  util::Status udpUp = util::Fail("not started");
  util::Status tcpUp = util::Fail("not started");
  {
    // Binding and the cancellation check under one lock: a stop that came first keeps the port
    // unbound, one that comes after finds listening_ set and waits for the release.
    std::unique_lock lock(mu_);
    if (ctx_->Cancelled()) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    auto hp = SplitHostPort(listenAddress_);
    util::Result<asio::ip::address> ip = util::Fail("");
    if (hp) {
      ip = ParseIP(hp->first);
    } else {
      ip = util::Fail(hp.error());
    }
    if (!ip) {
      udpUp = util::Errorf("listen udp %s: %s", listenAddress_, ip.error());
      tcpUp = util::Errorf("listen tcp %s: %s", listenAddress_, ip.error());
    } else {
      std::uint16_t port = hp->second;
      udpUp = s.ListenUdp(*ip, port);
      // With port 0 both servers share the port the first one got.
      if (udpUp && port == 0) port = s.udpSocket.local_endpoint().port();
      if (!udpUp) udpUp = util::Errorf("listen udp %s: %s", listenAddress_, udpUp.error());
      tcpUp = s.ListenTcp(*ip, port);
      if (!tcpUp) tcpUp = util::Errorf("listen tcp %s: %s", listenAddress_, tcpUp.error());
      if (tcpUp && port == 0) port = s.acceptor.local_endpoint().port();
      port_ = port;
    }
    listening_ = udpUp.has_value() || tcpUp.has_value();
    changed_.notify_all();
  }
  if (!udpUp) log::Error(udpUp.error());
  if (!tcpUp) log::Error(tcpUp.error());

  if (udpUp || tcpUp) {
    serving_ = &s;
    if (udpUp) s.ReceiveUdp();
    if (tcpUp) s.Accept();
    const std::uint64_t hook = ctx_->OnCancel([&s] { asio::post(s.io, [&s] { s.Shutdown(); }); });
    s.io.run();
    ctx_->Forget(hook);
    serving_ = nullptr;
  }

  std::lock_guard lock(mu_);
  listening_ = false;
  ended_ = true;
  changed_.notify_all();
}

void DnsProxy::handleDnsRequest(std::shared_ptr<ReplyWriter> w, Message request) {
  // The question texts are costly next to forwarding itself and would be made even with nobody
  // taking info lines.
  auto log_request = [](const Message& m) {
    if (!log::Enabled(log::Level::INFO)) return;
    log::Info("request=%+v, question len=%d", m, m.QuestionCount());
    for (std::size_t i = 0; i < m.QuestionCount(); ++i) {
      log::Info("question string=%s", QuestionOf{m, i});
    }
  };
  if (!serving_) {
    log_request(request);
    w->WriteMsg(FailureReply(request));
    return;
  }
  auto req = std::make_shared<Message>(std::move(request));
  // A failed exchange is not logged: the requester's SERVFAIL is the whole report.
  serving_->Forward(req, w->Stream(), [w, req](util::Result<Answer> r) {
    if (r) {
      w->WriteMsg(r->message.Wire());
      log::Info("in=%+v, rtt=%v", r->message, r->rtt);
    } else {
      w->WriteMsg(FailureReply(*req));
    }
  });
  // The query is on its way before its lines are made. They still come before the answer's: the
  // answer is handled on this thread, after this returns.
  log_request(*req);
}

bool DnsProxy::WaitReleased(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return !listening_; });
}

bool DnsProxy::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [this] { return ended_ || (!started_ && ctx_->Cancelled()); });
}

std::optional<std::uint16_t> DnsProxy::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return listening_ || ended_; });
  if (listening_) return port_;
  return std::nullopt;
}

}  // namespace zorlin::dnsproxy
