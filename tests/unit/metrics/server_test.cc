/*
 * Tests the metrics listener. ParseListenAddress accepts only a numeric IPv4 host or a bracketed
 * IPv6 host, with a port from 1 to 65535, and flags loopback hosts. The server tests start a
 * Server on a loopback port the system picks and speak raw HTTP/1.1 to it through a small blocking
 * socket client. Each server test builds its own Fixture, whose callbacks serve one fixed metrics
 * line and a readiness verdict the test can flip.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

namespace zorlin::metrics {
namespace {

// A bare IPv6 host must be bracketed, since "::1:9480" gives no way to split the host from the
// port. Ports 0 and 65536 and ports with letters are refused.
TEST(ListenAddressTest, TakesNumericAddressesWithAPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9480", true, "127.0.0.1", 9480, true},
      {"0.0.0.0:9480", true, "0.0.0.0", 9480, false},
      {"10.1.2.3:1", true, "10.1.2.3", 1, false},
      {"[::1]:9480", true, "::1", 9480, true},
      {"[fd00::1]:65535", true, "fd00::1", 65535, false},
      {"localhost:9480", false, "", 0, false},  // names never decide where the daemon listens
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:0", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:94x", false, "", 0, false},
      {"::1:9480", false, "", 0, false},
      {"[::1]9480", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseListenAddress(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // Every rejection starts with the setting's name.
      EXPECT_TRUE(got.error().message().starts_with("metrics_address: ")) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->loopback, c.loopback);
  }
}

// Blocking client over one IPv4 loopback connection, closed when the object is destroyed.
class Connection {
public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect is reported as a failure, but the object is still built.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Connection() { ::close(fd_); }
  void Send(const std::string& text) {
    // MSG_NOSIGNAL makes a send to a connection the server has already closed return an error
    // instead of raising SIGPIPE and ending the test process.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Until `end` has come.
  std::string ReadUntil(std::string_view end) {
    std::string out;
    char buf[4096];
    // The loop stops at the wanted suffix, at end of stream or on an error, so the result may lack
    // the suffix; callers check for it.
    while (!out.ends_with(end)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    // Returns only when recv gives 0 or an error, so the request must make the server close its
    // side.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

private:
  int fd_;
};

// Connection: close makes the server end the connection after its answer, which is what lets
// ReadAll return.
std::string Get(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  Connection c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.ReadAll();
}

// ready is declared before server, so server is destroyed first and its readiness callback never
// reads a destroyed flag.
struct Fixture {
  std::atomic<bool> ready{false};
  std::unique_ptr<Server> server;
  explicit Fixture(std::size_t max_connections = 16) {
    ServerSettings s;
    // Port 0 lets the system choose a free port; tests read the chosen one back through port().
    s.listen = {.host = "127.0.0.1", .port = 0, .loopback = true};
    s.max_connections = max_connections;
    s.metrics = [] { return std::string("zorlin_connector_x_total 1\n"); };
    // The flag is read on every request, so setting it from the test changes the next /readyz
    // answer.
    s.readiness = [this] {
      return ready ? Verdict{true, "ready"} : Verdict{false, "no tunnel configuration applied yet"};
    };
    auto started = Server::Start(std::move(s));
    EXPECT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
};

TEST(MetricsServerTest, AnswersTheThreePathsAndNothingElse) {
  Fixture f;
  const std::uint16_t port = f.server->port();
  ASSERT_NE(port, 0);

  const std::string metrics = Get(port, "/metrics");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nzorlin_connector_x_total 1\n"));

  EXPECT_TRUE(Get(port, "/healthz").ends_with("\r\n\r\nok\n"));
  const std::string not_ready = Get(port, "/readyz");
  EXPECT_TRUE(not_ready.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << not_ready;
  EXPECT_TRUE(not_ready.ends_with("\r\n\r\nno tunnel configuration applied yet\n"));
  f.ready = true;
  // The query string does not affect routing; the path still matches /readyz.
  const std::string ready = Get(port, "/readyz?verbose");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK\r\n")) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\nready\n"));

  EXPECT_TRUE(Get(port, "/").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(Get(port, "/metrics", "POST").starts_with("HTTP/1.1 405 "));
  // HEAD gets the GET status and headers but no body, so the reply ends right after the blank
  // line.
  const std::string head = Get(port, "/metrics", "HEAD");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(MetricsServerTest, KeepsAConnectionForSeveralRequests) {
  Fixture f;
  Connection c(f.server->port());
  // Two requests are pipelined in one send. The first leaves the connection open and the second
  // asks to close it, so ReadAll gets both replies and ends with the readiness text.
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string both = c.ReadAll();
  EXPECT_NE(both.find("ok\n"), std::string::npos);
  EXPECT_TRUE(both.ends_with("no tunnel configuration applied yet\n")) << both;
}

TEST(MetricsServerTest, ClosesConnectionsBeyondTheCapAtOnce) {
  Fixture f(/*max_connections=*/2);
  Connection idle1(f.server->port()), idle2(f.server->port());
  // Answered, so both hold their places, and kept open.
  for (Connection* c : {&idle1, &idle2}) {
    c->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for each answer makes sure the server has accepted both connections before the third
    // one arrives.
    EXPECT_TRUE(c->ReadUntil("ok\n").ends_with("ok\n"));
  }
  Connection extra(f.server->port());
  extra.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The connection over the cap is closed without any reply, so ReadAll returns empty text.
  EXPECT_EQ(extra.ReadAll(), "");
}

TEST(MetricsServerTest, ABusyAddressIsAnError) {
  Fixture f;
  ServerSettings s;
  // Reuses the port the fixture still holds, so binding must fail and the error must mention bind.
  s.listen = {.host = "127.0.0.1", .port = f.server->port(), .loopback = true};
  auto second = Server::Start(std::move(s));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace zorlin::metrics
