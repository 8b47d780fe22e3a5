// The only translation unit of the endpoint that includes Boost.Beast and Boost.Asio.
#include "metrics/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "metrics/exposition.h"
#include "util/message_format.h"

namespace zorlin::metrics {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The bracketed form splits at "]:", so "[::1]:9480" gives host "::1" and port "9480"; otherwise
// the text splits at the last colon, and a colon left in the host means an unbracketed IPv6
// address, which is refused.
util::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return util::Fail("metrics_address: want [address]:port for an IPv6 address");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return util::Fail("metrics_address: want address:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return util::Fail("metrics_address: an IPv6 address goes in brackets, [address]:port");
  }
  // from_chars must consume the whole port: "", "0", "65536", "80x" and "+80" are all refused.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return util::Fail("metrics_address: the port must be a number from 1 to 65535");
  boost::system::error_code bad;
  // make_address accepts only numeric text, so a host name fails here; the host is stored in its
  // canonical text, and loopback is taken from the parsed address.
  const auto address = net::ip::make_address(std::string(host), bad);
  if (bad) return util::Fail("metrics_address: the address must be a numeric IPv4 or IPv6 address");
  return ListenAddress{.host = address.to_string(),
                       .port = static_cast<std::uint16_t>(value),
                       .loopback = address.is_loopback()};
}

struct Server::Impl {
  explicit Impl(ServerSettings s) : settings(std::move(s)) {}
  void Accept();

  ServerSettings settings;
  // A concurrency hint of 1, with the single thread started in Start running every handler, is
  // what lets open be a plain size_t.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::size_t open = 0;  // touched on the I/O thread only
  // Atomic because port() may be called from other threads; it is written once in Start, before
  // the I/O thread starts.
  std::atomic<std::uint16_t> port{0};
  std::thread thread;
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One connection, owned by its pending operation; every read and write has the deadline.
class Session : public std::enable_shared_from_this<Session> {
public:
  // open counts live Sessions; the destructor runs when the last handler holding shared_from_this
  // finishes, so a dropped or timed-out connection gives up its slot.
  Session(tcp::socket socket, Server::Impl& srv) : stream_(std::move(socket)), srv_(srv) {
    ++srv_.open;
  }
  ~Session() { --srv_.open; }

  void Read() {
    // A request parser serves only one message, so each request on a kept-alive connection gets a
    // fresh one; a header over 8 KiB or any body fails the read.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(srv_.settings.timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // On an error or an expired deadline no handler keeps self, so the Session
                       // and its socket are destroyed.
                       if (ec) return;
                       self->Handle(self->parser_->release());
                     });
  }

private:
  void Handle(const Request& req) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    // The method is checked before the path, so POST /metrics gets 405 rather than the metrics.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.body() = "method not allowed\n";
    } else if (path == "/metrics") {
      res.set(http::field::content_type, kContentType);
      res.body() = srv_.settings.metrics ? srv_.settings.metrics() : std::string();
    } else if (path == "/healthz") {
      res.body() = "ok\n";
    } else if (path == "/readyz") {
      // With no readiness callback configured, /readyz answers 200 "ready".
      const Verdict v = srv_.settings.readiness ? srv_.settings.readiness() : Verdict{true, "ready"};
      if (!v.ready) res.result(http::status::service_unavailable);
      res.body() = v.reason + "\n";
    } else {
      res.result(http::status::not_found);
      res.body() = "not found: /metrics, /healthz and /readyz are served\n";
    }
    // Content-Length is set from the full body before a HEAD answer clears it, so HEAD reports the
    // length that GET would send.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    // The response lives on the heap, held by the write handler's capture, because async_write
    // needs it until the write completes.
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(srv_.settings.timeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      // need_eof is true when the answer isn't keep-alive; then the send side is shut down and the
      // session ends, and otherwise the next request is read on the same connection.
      if (ec || msg->need_eof()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Accepting by hand gives every connection a close-on-exec descriptor from the start.
void Server::Impl::Accept() {
  // Waits until the acceptor is readable, then takes every pending connection with accept4 until
  // the call fails (nothing pending, or an error), and then waits again; an error from the wait
  // itself, as when the context is stopped, ends the accepting.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec) return;
    for (;;) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      // Above the cap a connection is accepted only to be closed, so the client sees it end at
      // once instead of waiting in the backlog.
      if (open >= settings.max_connections) {
        ::close(fd);
        continue;
      }
      tcp::socket socket(ioc);
      beast::error_code aec;
      // The descriptor is adopted with the listener's protocol, so an IPv4 or IPv6 listener gets
      // sockets of the same family.
      socket.assign(acceptor.local_endpoint(aec).protocol(), fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      std::make_shared<Session>(std::move(socket), *this)->Read();
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The context is stopped and the thread joined before Impl's members are destroyed, so no handler
// is still running when the acceptor and context go.
Server::~Server() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t Server::port() const { return impl_->port.load(); }

util::Result<std::unique_ptr<Server>> Server::Start(ServerSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(settings));
  Impl& s = *impl;
  // An IPv6 host is put in brackets for the error messages, in the same form ParseListenAddress
  // takes: "[::1]:9480".
  const std::string where = s.settings.listen.host.find(':') == std::string::npos
                                ? util::Sprintf("%s:%d", s.settings.listen.host, s.settings.listen.port)
                                : util::Sprintf("[%s]:%d", s.settings.listen.host, s.settings.listen.port);
  beast::error_code ec;
  const auto address = net::ip::make_address(s.settings.listen.host, ec);
  if (ec) return util::Errorf("metrics endpoint: listen tcp %s: %s", where, ec.message());
  const tcp::endpoint endpoint(address, s.settings.listen.port);
  // Once assign succeeds the acceptor owns fd, so the error returns after that point drop impl,
  // and the descriptor is closed with it.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::Errorf("metrics endpoint: listen tcp %s: socket: %s", where, util::Errno(errno));
  s.acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Errorf("metrics endpoint: listen tcp %s: %s", where, ec.message());
  }
  // reuse_address lets a restarted daemon bind while connections from its previous run linger in
  // TIME_WAIT.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return util::Errorf("metrics endpoint: listen tcp %s: bind: %s", where, ec.message());
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Errorf("metrics endpoint: listen tcp %s: listen: %s", where, ec.message());
  // The port is read back from the bound socket, so settings with port 0 report the port the
  // kernel chose.
  s.port = s.acceptor.local_endpoint(ec).port();
  // The first accept is queued before run starts; run returns at once if it has no pending work.
  s.Accept();
  // s is captured by reference: Impl lives on the heap and only its pointer moves into Server, so
  // s stays valid until ~Server joins the thread.
  s.thread = std::thread([&s] { s.ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace zorlin::metrics
