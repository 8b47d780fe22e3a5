// The only translation unit that includes Boost.Beast and Boost.Asio: they are costly to compile.
#include "web/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <optional>

#include "log/log.h"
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

struct Server::Impl {
  Impl(std::string name, Settings s)
      : connector_name(std::move(name)), settings(std::move(s)), acceptor(ioc), retry(ioc) {}

  void Accept();
  void OnReadable(beast::error_code ec);

  // Declared before the I/O context, so that the sessions it still holds when it is destroyed
  // find their TLS configuration and counter alive.
  std::string connector_name;
  Settings settings;
  PageTemplate page{settings.www_root / "index.html"};
  ssl::context tls{ssl::context::tls_server};
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopped{false};
  beast::error_code failure;
  std::chrono::milliseconds retry_delay{0};
  net::io_context ioc{1};
  tcp::acceptor acceptor;
  net::steady_timer retry;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, Server::Impl& srv) : stream_(std::move(socket), srv.tls), srv_(srv) {
    ++srv_.open;
  }
  ~Session() { --srv_.open; }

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
    // A timeout, an oversized or malformed request: the connection is dropped.
    if (ec) return;
    Handle(parser_->release());
  }

  void Handle(const Request& req) {
    const bool head = req.method() == http::verb::head;
    const Route route = RouteTarget(req.target());
    if (route.asset) return ServeAsset(req, route, head);

    std::optional<std::string_view> trust;
    if (auto it = req.find(kTrustHeader); it != req.end()) trust = it->value();
Page page = templateHandler(trust, srv_.connector_name, srv_.page, token::Now());
    StringResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, page.content_type);
    res.keep_alive(req.keep_alive());
    SetBody(res, std::move(page.body), head);
    Write(std::move(res));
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
    auto msg = std::make_shared<http::response<Body>>(std::move(res));
    Deadline(srv_.settings.request_timeout);
    http::async_write(stream_, *msg,
                      [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                        self->OnWrite(ec, msg->need_eof());
                      });
  }

  void OnWrite(beast::error_code ec, bool close) {
    if (ec) return;
    if (close) return Shutdown();
    WaitForRequest();
  }

  // Sends close_notify and waits briefly for the client's: a client that never answers it holds
  // its place no longer than this.
  void Shutdown() {
    Deadline(std::min<std::chrono::milliseconds>(srv_.settings.request_timeout, 1s));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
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
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (RetryableAcceptError(err)) continue;
      if (ExhaustedAcceptError(err)) {
        retry_delay = std::clamp(retry_delay * 2, std::chrono::milliseconds(5),
                                 std::chrono::milliseconds(1000));
        log::Warn("Web server: accept error: %s; retrying in %v",
                  beast::error_code(err, beast::system_category()).message(), retry_delay);
        retry.expires_after(retry_delay);
        retry.async_wait([this](beast::error_code tec) {
          if (!tec) Accept();
        });
        return;
      }
      failure = beast::error_code(err, beast::system_category());
      ioc.stop();
      return;
    }
    retry_delay = std::chrono::milliseconds(0);
    if (open.load() >= settings.max_connections) {
      ::close(fd);
      continue;
    }
    beast::error_code aec;
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), aec);
    std::make_shared<Session>(std::move(socket), *this)->Run();
  }
  Accept();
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

}  // namespace zorlin::web
