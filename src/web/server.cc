// The only translation unit that includes Boost.Beast and Boost.Asio: they are costly to compile.
#include "web/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "log/log.h"
#include "metrics/counters.h"
#include "util/message_format.h"
#include "web/assets.h"
#include "web/key_pair.h"

namespace zorlin::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Connections are bound to the I/O context's own executor rather than the type-erased default:
// every operation on a connection moves its executor along, and the erased one costs a
// call through a table each time.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

// Request bodies are read and thrown away: no route looks at them.
struct DiscardBody {
  struct value_type {};

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using Request = http::request<DiscardBody>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// Only HTTP/1.1 is spoken; a client that offers only other protocols is refused in the
// handshake, as application-layer protocol negotiation asks.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// "address already in use": the system's text, begun in lower case as the rest of the message.
std::string SystemText(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool RetryableAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:  // a firewall rule refused the connection
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: wait a little and try again rather than spin.
bool ExhaustedAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

struct SourceBlockHash {
  std::size_t operator()(const SourceBlock& b) const {
    return std::hash<std::uint64_t>()(b.high * 0x9e3779b97f4a7c15ULL ^ b.low);
  }
};

struct Server::Impl {
  Impl(std::string name, Settings s)
      : connector_name(std::move(name)),
        settings(std::move(s)),
        acceptor(ioc),
        retry(ioc),
        release(ioc) {
    if (!settings.accept) settings.accept = ::accept4;
    if (!settings.release_memory) settings.release_memory = [] { ::malloc_trim(0); };
  }

  // The sessions the I/O context still holds when it goes free their places without a server to
  // give memory back for.
  ~Impl() { closing = true; }

  void Accept();
  void OnReadable(beast::error_code ec);
  void AcceptExhausted(int err);
  void Admit(int fd, const sockaddr_storage& peer);
  // A connection's place in the counts, from its acceptance to its close.
  void Taken(const SourceBlock& block);
  void Freed(const SourceBlock& block);

  // Declared before the I/O context, so that the sessions it still holds when it is destroyed
  // find their TLS configuration and counters alive.
  std::string connector_name;
  Settings settings;
  PageTemplate page{settings.www_root / "index.html"};
  // Pages are rendered on the one I/O thread, one at a time.
  PageScratch scratch;
  ssl::context tls{ssl::context::tls_server};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> tls_open{0};
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopped{false};
  beast::error_code failure;
  std::chrono::milliseconds retry_delay{0};
  std::optional<std::chrono::steady_clock::time_point> last_exhausted_log;
  std::unordered_map<SourceBlock, std::uint32_t, SourceBlockHash> per_source;
  // The most connections open at once since memory was last given back.
  std::size_t burst_peak = 0;
  bool release_pending = false;
  bool closing = false;
  net::io_context ioc{1};
  tcp::acceptor acceptor;
  net::steady_timer retry;
  net::steady_timer release;
};

namespace {

// A connection's place in the server's counts, held by whatever holds the connection.
class Slot {
public:
  Slot(Server::Impl& srv, SourceBlock block) : srv_(&srv), block_(block) { srv.Taken(block); }
  Slot(Slot&& other) noexcept : srv_(std::exchange(other.srv_, nullptr)), block_(other.block_) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (srv_ != nullptr) srv_->Freed(block_);
  }

private:
  Server::Impl* srv_;
  SourceBlock block_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(Socket socket, Slot slot, Server::Impl& srv)
      : stream_(std::move(socket), srv.tls), srv_(srv), slot_(std::move(slot)) {
    ++srv_.tls_open;
  }
  ~Session() { --srv_.tls_open; }

  void Run() {
    Deadline(srv_.settings.request_timeout);
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&Session::OnHandshake, shared_from_this()));
  }

private:
  void Deadline(std::chrono::milliseconds d) { beast::get_lowest_layer(stream_).expires_after(d); }

  void OnHandshake(beast::error_code ec) {
    if (ec) return;
    WaitForRequest();
  }

  // Between requests a connection may idle; once a request has begun it must finish in time.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadRequest();
    Deadline(srv_.settings.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t n) {
    if (ec) return;
    buffer_.commit(n);
    ReadRequest();
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.settings.header_limit));
    parser_->body_limit(srv_.settings.body_limit);
    Deadline(srv_.settings.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return Shutdown();
    if (ec) {
      // A request the client cannot send better is told why before the close; a timeout or a
      // broken connection has nobody to tell.
      if (auto status = RefusalFor(ec)) return Refuse(*status);
      return;
    }
    Handle(parser_->release());
  }

  static std::optional<http::status> RefusalFor(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::header_limit).category())
      return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
      case http::error::header_limit:
        return http::status::request_header_fields_too_large;
      case http::error::body_limit:
        return http::status::payload_too_large;
      case http::error::end_of_stream:
      case http::error::partial_message:
      case http::error::need_more:
      case http::error::unexpected_body:
      case http::error::need_buffer:
      case http::error::end_of_chunk:
      case http::error::buffer_overflow:
      case http::error::stale_parser:
      case http::error::short_read:
        return std::nullopt;
      default:
        return http::status::bad_request;
    }
  }

  void Refuse(http::status status) {
    StringResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    SetBody(res, util::Sprintf("%d %s\n", static_cast<int>(status), http::obsolete_reason(status)),
            false);
    draining_ = true;
    Write(std::move(res));
  }

  void Handle(const Request& req) {
    const bool head = req.method() == http::verb::head;
    const Route route = RouteTarget(req.target());
    if (route.asset) return ServeAsset(req, route, head);

    std::optional<std::string_view> trust;
    if (auto it = req.find(kTrustHeader); it != req.end()) trust = it->value();
    PageScratch& scratch = srv_.scratch;
    const std::string_view type =
        templateHandler(trust, srv_.connector_name, srv_.page, token::Now(), scratch);
    const bool keep_alive = req.keep_alive();
    // The head and the page go out together: one record, one send.
    out_.clear();
    out_ += req.version() == 10 ? "HTTP/1.0 200 OK\r\nContent-Type: "
                                : "HTTP/1.1 200 OK\r\nContent-Type: ";
    out_ += type;
    if (req.version() == 10 && keep_alive) out_ += "\r\nConnection: keep-alive";
    if (req.version() != 10 && !keep_alive) out_ += "\r\nConnection: close";
    out_ += "\r\nContent-Length: ";
    char digits[24];
    const auto [end, _] = std::to_chars(digits, digits + sizeof digits, scratch.body.size());
    out_.append(digits, end);
    out_ += "\r\n\r\n";
    if (!head) out_ += scratch.body;
    metrics::Get().WebAnswered(200);
    Deadline(srv_.settings.request_timeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       self->OnWrite(ec, !keep_alive);
                     });
  }

  void ServeAsset(const Request& req, const Route& route, bool head) {
    auto file = OpenAsset(srv_.settings.www_root / "assets", route.file);
    if (!file) {
      StringResponse res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(req.keep_alive());
      SetBody(res, "404 page not found\n", head);
      return Write(std::move(res));
    }
    beast::file_posix posix;
    posix.native_handle(file->fd);  // takes the descriptor
    if (head) {
      StringResponse res{http::status::ok, req.version()};
      res.set(http::field::content_type, ContentTypeFor(route.file));
      res.keep_alive(req.keep_alive());
      res.content_length(file->size);
      return Write(std::move(res));
    }
    FileResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, ContentTypeFor(route.file));
    res.keep_alive(req.keep_alive());
    beast::error_code ec;
    res.body().reset(beast::file(std::move(posix)), ec);
    if (ec) return;
    res.prepare_payload();
    Write(std::move(res));
  }

  // A HEAD answer carries the length of the body it leaves out.
  static void SetBody(StringResponse& res, std::string body, bool head) {
    if (head) {
      res.content_length(body.size());
      return;
    }
    res.body() = std::move(body);
    res.prepare_payload();
  }

  template <class Body>
  void Write(http::response<Body>&& res) {
    metrics::Get().WebAnswered(static_cast<int>(res.result_int()));
    auto msg = std::make_shared<http::response<Body>>(std::move(res));
    Deadline(srv_.settings.request_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                        self->OnWrite(ec, msg->need_eof());
                      });
  }

  void OnWrite(beast::error_code ec, bool close) {
    if (ec) return;
    if (draining_) return Drain(0);
    if (close) return Shutdown();
    WaitForRequest();
  }

  // A refused client may still be sending what it was refused for (a body over the limit):
  // closing with its bytes unread would reset the connection, and the reset can reach it before
  // the answer does. What it sends is read and dropped, for a short while and up to a bound,
  // before the close.
  void Drain(std::size_t drained) {
    constexpr std::size_t kDrainLimit = 4 << 20;
    if (drained == 0) {
      Deadline(std::min<std::chrono::milliseconds>(srv_.settings.request_timeout, 2s));
    }
    if (drained >= kDrainLimit) return Shutdown();
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Shutdown();
                              self->Drain(drained + n);
                            });
  }

  // Sends close_notify and waits briefly for the client's: a client that never answers it holds
  // its place no longer than this.
  void Shutdown() {
    Deadline(std::min<std::chrono::milliseconds>(srv_.settings.request_timeout, 1s));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
  }

  beast::ssl_stream<Stream> stream_;
  Server::Impl& srv_;
  Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
  // The page's answer, head and body, kept until it is written.
  std::string out_;
  bool draining_ = false;
};

// An accepted connection before its first byte: a socket and a timer, nothing more, so that a
// crowd of silent connections costs little; the TLS session is made when the client speaks.
class Waiting : public std::enable_shared_from_this<Waiting> {
public:
  Waiting(Socket socket, Slot slot, Server::Impl& srv)
      : socket_(std::move(socket)), timer_(srv.ioc), slot_(std::move(slot)), srv_(srv) {}

  void Run() {
    timer_.expires_after(srv_.settings.first_bytes_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec || !self->socket_.is_open()) return;
      std::make_shared<Session>(std::move(self->socket_), std::move(self->slot_), self->srv_)
          ->Run();
    });
  }

private:
  Socket socket_;
  net::steady_timer timer_;
  Slot slot_;
  Server::Impl& srv_;
};

}  // namespace

// Accepting by hand gives every connection a close-on-exec descriptor from the start, so no
// child process the daemon runs inherits a client's socket.
void Server::Impl::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { OnReadable(ec); });
}

void Server::Impl::OnReadable(beast::error_code ec) {
  if (ec) {
    if (ec != net::error::operation_aborted) failure = ec;
    return;
  }
  for (int batch = 0; batch < 64; ++batch) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = settings.accept(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                   &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (RetryableAcceptError(err)) continue;
      if (ExhaustedAcceptError(err)) return AcceptExhausted(err);
      failure = beast::error_code(err, beast::system_category());
      ioc.stop();
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    Admit(fd, peer);
  }
  Accept();
}

// Out of descriptors or memory: every connection still waiting would fail the same way, so the
// loop waits, longer each time, and says so at most once a second however often it tries.
void Server::Impl::AcceptExhausted(int err) {
  retry_delay = std::clamp(retry_delay * 2, std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
  const auto now = std::chrono::steady_clock::now();
  if (!last_exhausted_log || now - *last_exhausted_log >= std::chrono::seconds(1)) {
    last_exhausted_log = now;
    log::Warn("Web server: accept error: %s; retrying in %v",
              beast::error_code(err, beast::system_category()).message(), retry_delay);
  }
  retry.expires_after(retry_delay);
  retry.async_wait([this](beast::error_code tec) {
    if (!tec) Accept();
  });
}

namespace {

// A connection refused at the door is reset rather than closed, so that this side keeps no
// TIME_WAIT state for it however many times a crowd comes back.
void Reset(int fd) {
  const linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

}  // namespace

void Server::Impl::Admit(int fd, const sockaddr_storage& peer) {
  const SourceBlock block = SourceBlockOf(reinterpret_cast<const sockaddr*>(&peer));
  if (open.load() >= settings.max_connections ||
      [&] {
        auto it = per_source.find(block);
        return it != per_source.end() && it->second >= settings.max_connections_per_source;
      }()) {
    metrics::Get().web_connections_refused.Add();
    return Reset(fd);
  }
  beast::error_code ec;
  Socket socket(ioc.get_executor());
  socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Waiting>(std::move(socket), Slot(*this, block), *this)->Run();
}

void Server::Impl::Taken(const SourceBlock& block) {
  ++per_source[block];
  metrics::Get().web_connections_open.Add();
  burst_peak = std::max(burst_peak, ++open);
}

void Server::Impl::Freed(const SourceBlock& block) {
  if (auto it = per_source.find(block); it != per_source.end() && --it->second == 0)
    per_source.erase(it);
  metrics::Get().web_connections_open.Sub();
  const std::size_t now_open = --open;
  // A crowd that has mostly gone leaves its buffers in the allocator's free lists, where they
  // would count against the daemon for good; they are handed back once it has drained.
  if (release_pending || closing || stopped || burst_peak < settings.burst || now_open > burst_peak / 4)
    return;
  release_pending = true;
  release.expires_after(settings.release_delay);
  release.async_wait([this](beast::error_code ec) {
    release_pending = false;
    if (ec) return;
    settings.release_memory();
    burst_peak = open.load();
  });
}

SourceBlock SourceBlockOf(const sockaddr* address) {
  auto load64 = [](const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  };
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return {.high = 0, .low = 0xffff00000000ULL | ntohl(in.sin_addr.s_addr)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    const unsigned char* bytes = in6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return {.high = 0, .low = load64(bytes + 8)};
    return {.high = load64(bytes), .low = 0};
  }
  return {};
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

util::Result<std::unique_ptr<Server>> NewServer(std::string connector_name,
                                                std::string_view cert_pem, std::string_view key_pem,
                                                Settings settings) {
  auto pair = LoadKeyPair(cert_pem, key_pem);
  if (!pair) return util::Fail(pair.error());
  auto impl = std::make_unique<Server::Impl>(std::move(connector_name), std::move(settings));
  SSL_CTX* ctx = impl->tls.native_handle();
  if (SSL_CTX_use_certificate(ctx, pair->chain.front().get()) != 1)
    return util::Fail("tls: the certificate was refused");
  for (std::size_t i = 1; i < pair->chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) != 1)
      return util::Fail("tls: an intermediate certificate was refused");
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return util::Fail("tls: the private key was refused");
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  // A kept-alive connection between requests gives its record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A client coming back resumes with a ticket instead of a full handshake and its private-key
  // operation. Tickets keep the session on the client's side: the server holds no cache that a
  // crowd of handshakes could fill. One ticket per connection is enough to come back once.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

util::Status Server::Listen() {
  Impl& s = *impl_;
  const std::string where = util::Sprintf("%s:%d", s.settings.address, s.settings.port);
  beast::error_code ec;
  const auto address = net::ip::make_address_v4(s.settings.address, ec);
  if (ec) return util::Errorf("listen tcp %s: %s", where, ec.message());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::Errorf("listen tcp %s: socket: %s", where, util::Errno(errno));
  s.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Errorf("listen tcp %s: %s", where, ec.message());
  }
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(tcp::endpoint(address, s.settings.port), ec);
  if (ec) return util::Errorf("listen tcp %s: bind: %s", where, SystemText(ec));
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("listen tcp %s: listen: %s", where, SystemText(ec));
  s.port = s.acceptor.local_endpoint(ec).port();
  return {};
}

util::Status Server::Serve() {
  Impl& s = *impl_;
  s.Accept();
  s.ioc.run();
  if (s.failure)
    return util::Errorf("accept tcp %s:%d: %s", s.settings.address, port(), s.failure.message());
  if (!s.stopped) return util::Fail("web server stopped");
  return {};
}

util::Status Server::ServerStart() {
  log::Info("Web server: listening for connections");
  if (auto st = Listen(); !st) return st;
  return Serve();
}

std::uint16_t Server::port() const { return impl_->port.load(); }

void Server::Stop() {
  impl_->stopped = true;
  impl_->ioc.stop();
}

std::size_t Server::open_connections() const { return impl_->open.load(); }
std::size_t Server::tls_connections() const { return impl_->tls_open.load(); }

}  // namespace zorlin::web
