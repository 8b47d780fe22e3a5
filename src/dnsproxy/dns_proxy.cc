#include "dnsproxy/dns_proxy.h"

#include <fcntl.h>
#include <ldns/ldns.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <set>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "util/gofmt.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kUdpRequestSize = 512;
constexpr std::size_t kMinAnswerSize = 512;
// A client may keep a connection for several queries; one that goes quiet, or stalls inside a
// message, gives its slot back.
constexpr auto kTcpIdle = 8s;
constexpr auto kTcpRead = 2s;
// Queries of one connection being answered at once; reading pauses above it.
constexpr std::size_t kTcpPipeline = 64;
// Out of descriptors: accepting again at once would spin.
constexpr auto kAcceptRetry = 100ms;

constexpr std::uint8_t kRcodeFormErr = 1;
constexpr std::uint8_t kRcodeNotImp = 4;
constexpr int kOpcodeQuery = 0;
constexpr int kOpcodeNotify = 4;

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// An errno's text as the daemon's other messages put it: lower case, "address already in use".
std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// Sockets that no child process (iptables, a login shell) may inherit: a child holding port 53
// would keep the next proxy from binding it.
int CloexecSocket(int family, int type) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

enum class Verdict { kAccept, kIgnore, kFormatError, kNotImplemented };

// What the servers decide before a request reaches the handler, from the header alone.
Verdict Inspect(std::span<const std::uint8_t> m) {
  if (m.size() < kHeaderSize) return Verdict::kIgnore;
  if (m[2] & 0x80) return Verdict::kIgnore;
  const int opcode = (m[2] >> 3) & 0x0F;
  if (opcode != kOpcodeQuery && opcode != kOpcodeNotify) return Verdict::kNotImplemented;
  if (Get16(m, 4) != 1 || Get16(m, 6) > 1 || Get16(m, 8) > 1 || Get16(m, 10) > 2) {
    return Verdict::kFormatError;
  }
  return Verdict::kAccept;
}

// A header-only reply: the request's identifier and opcode, for a standard query its RD and CD
// flags. Nothing of the request's body is echoed, as it may not parse.
std::vector<std::uint8_t> RejectReply(std::span<const std::uint8_t> request, std::uint8_t rcode) {
  std::vector<std::uint8_t> r(kHeaderSize, 0);
  r[0] = request[0];
  r[1] = request[1];
  const int opcode = (request[2] >> 3) & 0x0F;
  r[2] = static_cast<std::uint8_t>(0x80 | (opcode << 3));
  r[3] = rcode;
  if (opcode == kOpcodeQuery) {
    r[2] |= request[2] & 0x01;
    r[3] |= request[3] & 0x10;
  }
  return r;
}

struct Answer {
  Message message;
  std::chrono::nanoseconds rtt;
};

}  // namespace

// ---- Message ----

util::Result<Message> Message::Parse(std::vector<std::uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  const ldns_status st = ldns_wire2pkt(&pkt, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (pkt) ldns_pkt_free(pkt);
    return util::Fail(std::string("bad DNS message: ") + ldns_get_errorstr_by_id(st));
  }
  return Message(std::move(wire), pkt);
}

Message::Message(Message&& o) noexcept
    : wire_(std::move(o.wire_)), pkt_(std::exchange(o.pkt_, nullptr)) {}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    wire_ = std::move(o.wire_);
    pkt_ = std::exchange(o.pkt_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (pkt_) ldns_pkt_free(pkt_);
}

std::uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }

std::size_t Message::QuestionCount() const {
  return ldns_rr_list_rr_count(ldns_pkt_question(pkt_));
}

namespace {
std::string TakeString(char* s) {
  if (!s) return {};
  std::string out(s);
  std::free(s);
  return out;
}
}  // namespace

std::string Message::QuestionText(std::size_t index) const {
  std::string s = TakeString(ldns_rr2str(ldns_rr_list_rr(ldns_pkt_question(pkt_), index)));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\t' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Message::Text() const {
  const std::string all = TakeString(ldns_pkt2str(pkt_));
  // The trailer's query time, server and date describe a live exchange that a parsed message
  // knows nothing of; its EDNS0 and size lines stay.
  std::string s;
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with(";; Query time:") || line.starts_with(";; SERVER:") ||
        line.starts_with(";; WHEN:")) {
      continue;
    }
    s += line;
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::uint16_t Message::EdnsUdpSize() const {
  return ldns_pkt_edns(pkt_) ? ldns_pkt_edns_udp_size(pkt_) : 0;
}

std::string GoValue(const Message& m, bool /*plus*/) { return m.Text(); }

std::vector<std::uint8_t> FailureReply(const Message& request) {
  const ldns_pkt* req = request.Packet();
  ldns_pkt* r = ldns_pkt_new();
  if (!r) return RejectReply(request.Wire(), LDNS_RCODE_SERVFAIL);
  ldns_pkt_set_id(r, ldns_pkt_id(req));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(req));
  if (ldns_pkt_get_opcode(req) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(req));
    ldns_pkt_set_cd(r, ldns_pkt_cd(req));
  }
  ldns_pkt_set_rcode(r, LDNS_RCODE_SERVFAIL);
  if (ldns_rr_list_rr_count(ldns_pkt_question(req)) > 0) {
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION,
                     ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(req), 0)));
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> out;
  if (ldns_pkt2wire(&wire, r, &size) == LDNS_STATUS_OK) {
    out.assign(wire, wire + size);
  } else {
    out = RejectReply(request.Wire(), LDNS_RCODE_SERVFAIL);
  }
  std::free(wire);
  ldns_pkt_free(r);
  return out;
}

// ---- CancelSignal ----

void CancelSignal::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Under the lock, so that Forget returning means the callback is done.
  for (auto& [id, fn] : callbacks_) fn();
}

bool CancelSignal::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t CancelSignal::OnCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  if (cancelled_) {
    fn();
  } else {
    callbacks_.emplace(id, std::move(fn));
  }
  return id;
}

void CancelSignal::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

std::pair<std::shared_ptr<CancelSignal>, std::function<void()>> WithCancel() {
  auto signal = std::make_shared<CancelSignal>();
  return {signal, [signal] { signal->Cancel(); }};
}

util::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return util::Errorf("address %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return util::Errorf("address %s: too many colons in address", address);
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return util::Errorf("address %s: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return util::Errorf("address %s: invalid port", address);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return util::Errorf("address %s: invalid port", address);
  return std::pair{host, static_cast<std::uint16_t>(value)};
}

namespace {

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
  void Dispatch(std::vector<std::uint8_t> wire, std::shared_ptr<ReplyWriter> w);
  void Forward(const Message& request, std::function<void(util::Result<Answer>)> done);
  void Shutdown();

  DnsProxy& proxy;
  const Client client;
  asio::io_context io;
  udp::socket udpSocket{io};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  util::Result<udp::endpoint> upstream = util::Fail("no upstream");
  bool stopping = false;
  std::array<std::uint8_t, kUdpRequestSize> udpBuf{};
  udp::endpoint udpPeer;
  std::set<std::shared_ptr<TcpConn>> conns;
  std::set<std::shared_ptr<Exchange>> exchanges;
};

class DnsProxy::Serving::UdpWriter final : public ReplyWriter {
public:
  UdpWriter(Serving& s, udp::endpoint peer) : s_(s), peer_(peer) {}
  void WriteMsg(std::vector<std::uint8_t> wire) override {
    if (written_ || s_.stopping || !s_.udpSocket.is_open()) return;
    written_ = true;
    auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(wire));
    s_.udpSocket.async_send_to(asio::buffer(*buf), peer_,
                               [buf](const boost::system::error_code&, std::size_t) {});
  }
  asio::any_io_executor Executor() override { return s_.io.get_executor(); }

private:
  Serving& s_;
  udp::endpoint peer_;
  bool written_ = false;
};

struct DnsProxy::Serving::TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(Serving& owner, tcp::socket accepted)
      : s(owner), sock(std::move(accepted)), timer(owner.io) {}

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
    if (!closed && !reading && inflight < kTcpPipeline) ReadLength();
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
    asio::async_write(
        sock, asio::buffer(*out.front()),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (self->closed) return;
          if (ec) {
            self->Close();
            return;
          }
          self->out.pop_front();
          if (self->out.empty()) {
            self->writing = false;
          } else {
            self->WriteNext();
          }
        });
  }

  void Close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    out.clear();
    s.conns.erase(shared_from_this());
  }

  Serving& s;
  tcp::socket sock;
  asio::steady_timer timer;
  std::array<std::uint8_t, 2> length{};
  std::vector<std::uint8_t> body;
  std::deque<std::shared_ptr<std::vector<std::uint8_t>>> out;
  unsigned phase = 0;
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
  s.Dispatch(std::move(body), std::make_shared<TcpWriter>(shared_from_this()));
  body.clear();
  Resume();
}

// One query sent on a socket of its own (a fresh source port each time) and its answer awaited.
struct DnsProxy::Serving::Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(Serving& owner, std::function<void(util::Result<Answer>)> then)
      : s(owner), sock(owner.io), timer(owner.io), done(std::move(then)) {}

  void Run(const Message& request, const udp::endpoint& to) {
    id = request.Id();
    const std::uint16_t offer = request.EdnsUdpSize();
    answer.assign(offer >= kMinAnswerSize ? offer : kMinAnswerSize, 0);
    const int fd = CloexecSocket(to.protocol().family(), SOCK_DGRAM);
    if (fd < 0) {
      Finish(util::Fail("socket: " + ErrnoText(errno)));
      return;
    }
    boost::system::error_code ec;
    sock.assign(to.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      Finish(util::Fail("socket: " + ErrorText(ec)));
      return;
    }
    sock.connect(to, ec);
    if (ec) {
      Finish(util::Fail("dial: " + ErrorText(ec)));
      return;
    }
    start = std::chrono::steady_clock::now();
    Arm();
    auto query = std::make_shared<std::vector<std::uint8_t>>(request.Wire());
    sock.async_send(asio::buffer(*query), [self = shared_from_this(), query](
                                              const boost::system::error_code& e, std::size_t) {
      if (self->finished) return;
      if (e) {
        self->Finish(util::Fail("write: " + ErrorText(e)));
        return;
      }
      self->Arm();
      self->Receive();
    });
  }

  void Arm() {
    const unsigned p = ++phase;
    timer.expires_after(s.client.DialTimeout);
    timer.async_wait([self = shared_from_this(), p](const boost::system::error_code& ec) {
      if (ec || p != self->phase) return;
      self->Finish(util::Fail("i/o timeout"));
    });
  }

  void Receive() {
    sock.async_receive(
        asio::buffer(answer),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (self->finished) return;
          if (ec) {
            self->Finish(util::Fail("read: " + ErrorText(ec)));
            return;
          }
          if (n < kHeaderSize) {
            self->Finish(util::Fail("short answer"));
            return;
          }
          if (Get16(self->answer, 0) != self->id) {
            self->Receive();
            return;
          }
          auto m = Message::Parse(
              std::vector<std::uint8_t>(self->answer.begin(), self->answer.begin() + n));
          if (!m) {
            self->Finish(util::Fail(m.error()));
            return;
          }
          self->Finish(Answer{std::move(*m), std::chrono::steady_clock::now() - self->start});
        });
  }

  void Finish(util::Result<Answer> result) {
    if (finished) return;
    finished = true;
    ++phase;
    timer.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
    auto self = shared_from_this();
    s.exchanges.erase(self);
    auto fn = std::move(done);
    fn(std::move(result));
  }

  Serving& s;
  udp::socket sock;
  asio::steady_timer timer;
  std::function<void(util::Result<Answer>)> done;
  std::vector<std::uint8_t> answer;
  std::uint16_t id = 0;
  std::chrono::steady_clock::time_point start;
  unsigned phase = 0;
  bool finished = false;
};

util::Status DnsProxy::Serving::ListenUdp(const asio::ip::address& ip, std::uint16_t port) {
  const udp::endpoint ep(ip, port);
  const int fd = CloexecSocket(ep.protocol().family(), SOCK_DGRAM);
  if (fd < 0) return util::Fail("socket: " + ErrnoText(errno));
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
  if (fd < 0) return util::Fail("socket: " + ErrnoText(errno));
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
  udpSocket.async_receive_from(
      asio::buffer(udpBuf), udpPeer, [this](const boost::system::error_code& ec, std::size_t n) {
        if (stopping || !udpSocket.is_open() || ec == asio::error::operation_aborted) return;
        if (!ec) {
          Dispatch(std::vector<std::uint8_t>(udpBuf.begin(), udpBuf.begin() + n),
                   std::make_shared<UdpWriter>(*this, udpPeer));
        }
        ReceiveUdp();
      });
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
          auto c = std::make_shared<TcpConn>(*this, std::move(sock));
          conns.insert(c);
          c->ReadLength();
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
  switch (Inspect(wire)) {
    case Verdict::kIgnore:
      return;
    case Verdict::kFormatError:
      w->WriteMsg(RejectReply(wire, kRcodeFormErr));
      return;
    case Verdict::kNotImplemented:
      w->WriteMsg(RejectReply(wire, kRcodeNotImp));
      return;
    case Verdict::kAccept:
      break;
  }
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy_n(wire.begin(), kHeaderSize, header.begin());
  auto m = Message::Parse(std::move(wire));
  if (!m) {
    w->WriteMsg(RejectReply(header, kRcodeFormErr));
    return;
  }
  proxy.handleDnsRequest(std::move(w), std::move(*m));
}

void DnsProxy::Serving::Forward(const Message& request,
                                std::function<void(util::Result<Answer>)> done) {
  if (stopping) {
    done(util::Fail("proxy stopped"));
    return;
  }
  if (!upstream) {
    done(util::Fail(upstream.error()));
    return;
  }
  auto x = std::make_shared<Exchange>(*this, std::move(done));
  exchanges.insert(x);
  x->Run(request, *upstream);
}

void DnsProxy::Serving::Shutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  udpSocket.close(ignored);
  acceptor.close(ignored);
  acceptRetry.cancel();
  proxy.MarkReleased();
  for (const auto& c : std::vector(conns.begin(), conns.end())) c->Close();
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
  log::Info("request=%+v, question len=%d", request, request.QuestionCount());
  for (std::size_t i = 0; i < request.QuestionCount(); ++i) {
    log::Info("question string=%s", request.QuestionText(i));
  }
  if (!serving_) {
    w->WriteMsg(FailureReply(request));
    return;
  }
  auto req = std::make_shared<Message>(std::move(request));
  // A failed exchange is not logged: the requester's SERVFAIL is the whole report.
  serving_->Forward(*req, [w, req](util::Result<Answer> r) {
    if (r) {
      log::Info("in=%+v, rtt=%v", r->message, r->rtt);
      w->WriteMsg(r->message.Wire());
    } else {
      w->WriteMsg(FailureReply(*req));
    }
  });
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
