// The server's limits, with deadlines shortened to fractions of a second: each test waits for the
// server to act (a close, an answer) with a generous bound, never for a fixed time.

#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "web/tls_testing.h"

namespace zorlin::web {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitBound = 10s;

// From `from`, a loopback address: each of 127.0.0.0/8 counts as a source of its own.
int Connect(std::uint16_t port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes the connection (end of stream or reset) before the bound; bytes it
// sends first are skipped.
bool ClosedByServer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A blocking TLS client.
class Client {
public:
  explicit Client(std::uint16_t port, const char* alpn = nullptr, const char* from = "127.0.0.1",
                  SSL_SESSION* resume = nullptr, int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
    fd_ = Connect(port, from);
    ssl_ = SSL_new(ctx_);
    if (alpn != nullptr) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn),
                          static_cast<unsigned>(std::strlen(alpn)));
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl_, fd_);
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }
  // The session to come back with (the caller frees it); under TLS 1.3 its ticket arrives after
  // the handshake, so an answer is read first. The connection is closed properly: the library
  // will not resume a session whose connection just broke off.
  SSL_SESSION* Session() {
    SSL_shutdown(ssl_);
    return SSL_get1_session(ssl_);
  }
  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // The status line of the next answer, after reading up to the end of its header and the
  // Content-Length bytes after it; empty when the connection ends first.
  std::string Answer(bool head_only = false) {
    std::string data;
    char buf[4096];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && !head_only)
      length = std::stoul(data.substr(at + 16));
    while (data.size() < header_end + 4 + length) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, static_cast<std::size_t>(n));
    }
    head_ = data.substr(0, header_end);
    body_ = data.substr(header_end + 4);
    return data.substr(0, data.find("\r\n"));
  }
  // The header block and the body of the last answer.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

private:
  std::string head_;
  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

class ServerTest : public ::testing::Test {
protected:
  void Start(Settings s) {
    static const testing::TestKey key = testing::TestKey::EC();
    std::filesystem::create_directories(tmp_.path() / "assets");
    std::ofstream(tmp_.path() / "index.html") << "<p>{{.Connector}}</p>";
    s.address = "127.0.0.1";
    s.port = 0;
    s.www_root = tmp_.path();
    auto made = NewServer("lab", key.Certificate(), key.PKCS8(), s);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    server_ = std::move(*made);
    ASSERT_TRUE(server_->Listen().has_value());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  bool WaitForOpen(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (server_->open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  zorlin::testing::TempDir tmp_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtAccept) {
  Settings s;
  s.max_connections = 2;
  Start(s);
  Client a(port()), b(port());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(WaitForOpen(2));
  const int third = Connect(port());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedByServer(third));
  ::close(third);
  // The two within the cap are still served, and a place freed is taken again.
  ASSERT_TRUE(a.Send(kGet));
  EXPECT_EQ(a.Answer(), "HTTP/1.1 200 OK");
  ::shutdown(b.fd(), SHUT_RDWR);
  ASSERT_TRUE(WaitForOpen(1));
  Client c(port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(c.Answer(), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, SlowAndSilentClientsAreDropped) {
  Settings s;
  s.first_bytes_timeout = 200ms;
  s.request_timeout = 200ms;
  s.idle_timeout = 300ms;
  Start(s);
  // A handshake never begun, and one begun but never finished.
  const int silent = Connect(port());
  const int half = Connect(port());
  ASSERT_TRUE(silent >= 0 && half >= 0);
  ASSERT_EQ(::send(half, "\x16\x03\x01", 3, 0), 3);
  // A request never finished.
  Client partial(port());
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // A kept-alive connection that goes quiet after its answer.
  Client idle(port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send(kGet));
  EXPECT_EQ(idle.Answer(), "HTTP/1.1 200 OK");

  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(ClosedByServer(half));
  EXPECT_TRUE(ClosedByServer(partial.fd()));
  EXPECT_TRUE(ClosedByServer(idle.fd()));
  ::close(silent);
  ::close(half);
  EXPECT_TRUE(WaitForOpen(0));
}

// A request the server will not serve is answered with why, and the connection closed after.
TEST_F(ServerTest, RefusedRequestsAreAnsweredThenClosed) {
  Settings s;
  s.header_limit = 4096;
  s.body_limit = 1000;
  Start(s);
  Client small(port());
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(
      small.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(small.Answer(), "HTTP/1.1 200 OK");

  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"header block over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"request line garbage", "GE T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version garbage", "GET / HTTP/x.y\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.Answer(), c.status);
    EXPECT_NE(client.head().find("\r\nConnection: close"), std::string::npos) << client.head();
    EXPECT_TRUE(ClosedByServer(client.fd()));
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start(Settings{});
  Client c(port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(kGet + "GET /assets/none HTTP/1.1\r\nHost: x\r\n\r\n" +
                     "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.Answer(), "HTTP/1.1 200 OK");
  EXPECT_EQ(c.Answer(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(c.Answer(), "HTTP/1.1 200 OK");
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.Answer(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ClosedByServer(c.fd()));
}

// The page's answer is written by hand, head and body at once: its head says what HTTP/1.1
// and HTTP/1.0 expect about the connection, a HEAD answer carries the length but no body, and
// the connection stays open or closes as the head says.
TEST_F(ServerTest, ThePagesAnswerForEachVersionAndMethod) {
  Start(Settings{});
  const std::string type = "\r\nContent-Type: text/html; charset=utf-8";
  struct Case {
    const char* request;
    std::string head;
    const char* body;
    bool stays_open;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK" + type + "\r\nContent-Length: 10",
       "<p>lab</p>", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK" + type + "\r\nConnection: close\r\nContent-Length: 10", "<p>lab</p>",
       false},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK" + type + "\r\nContent-Length: 10",
       "<p>lab</p>", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK" + type + "\r\nConnection: keep-alive\r\nContent-Length: 10",
       "<p>lab</p>", true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK" + type + "\r\nContent-Length: 10",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    const bool head_only = std::string_view(c.request).starts_with("HEAD");
    EXPECT_EQ(client.Answer(head_only), c.head.substr(0, c.head.find("\r\n")));
    EXPECT_EQ(client.head(), c.head);
    EXPECT_EQ(client.body(), c.body);
    if (c.stays_open) {
      // The next answer is whole and follows at once: nothing of the last one was left over.
      ASSERT_TRUE(client.Send(kGet));
      EXPECT_EQ(client.Answer(), "HTTP/1.1 200 OK");
      EXPECT_EQ(client.body(), "<p>lab</p>");
    } else {
      EXPECT_TRUE(ClosedByServer(client.fd()));
    }
  }
}

// A client that comes back with the session it was given resumes it, under TLS 1.2 and 1.3,
// and the resumed connection is served like any other.
TEST_F(ServerTest, ClientsComingBackResumeTheirSession) {
  Start(Settings{});
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    SSL_SESSION* session = nullptr;
    {
      Client first(port(), nullptr, "127.0.0.1", nullptr, version);
      ASSERT_TRUE(first.ok());
      EXPECT_FALSE(first.resumed());
      ASSERT_TRUE(first.Send(kGet));
      EXPECT_EQ(first.Answer(), "HTTP/1.1 200 OK");
      session = first.Session();
    }
    ASSERT_NE(session, nullptr);
    // Each time with the session the last connection left.
    for (int i = 0; i < 2; ++i) {
      Client again(port(), nullptr, "127.0.0.1", session, version);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again.resumed());
      ASSERT_TRUE(again.Send(kGet));
      EXPECT_EQ(again.Answer(), "HTTP/1.1 200 OK");
      SSL_SESSION_free(session);
      session = again.Session();
    }
    SSL_SESSION_free(session);
  }
}

TEST_F(ServerTest, OnlyHTTP11IsNegotiated) {
  Start(Settings{});
  struct Case {
    const char* name;
    const char* alpn;  // wire form
    bool ok;
    const char* selected;
  } cases[] = {
      {"none offered", nullptr, true, ""},
      {"h2 and http/1.1", "\x02h2\x08http/1.1", true, "http/1.1"},
      {"http/1.1", "\x08http/1.1", true, "http/1.1"},
      {"h2 only", "\x02h2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port(), c.alpn);
    EXPECT_EQ(client.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(client.ALPN(), c.selected);
    }
  }
}

// One source filling its share is turned away at the door; another source still gets in, and a
// place freed is the source's again.
TEST_F(ServerTest, EachSourceHasAShare) {
  Settings s;
  s.max_connections_per_source = 3;
  s.first_bytes_timeout = 60s;
  Start(s);
  std::vector<int> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(Connect(port(), "127.0.0.2"));
  ASSERT_TRUE(WaitForOpen(3));
  const int over = Connect(port(), "127.0.0.2");
  ASSERT_GE(over, 0);
  EXPECT_TRUE(ClosedByServer(over));
  ::close(over);
  Client other(port(), nullptr, "127.0.0.3");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.Send(kGet));
  EXPECT_EQ(other.Answer(), "HTTP/1.1 200 OK");

  ::close(crowd.back());
  crowd.pop_back();
  ASSERT_TRUE(WaitForOpen(3));  // two of the crowd and `other`
  Client back(port(), nullptr, "127.0.0.2");
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back.Send(kGet));
  EXPECT_EQ(back.Answer(), "HTTP/1.1 200 OK");
  for (int fd : crowd) ::close(fd);
}

// A silent connection holds no TLS state, and is cut after the short first-bytes deadline, well
// before the request deadline.
TEST_F(ServerTest, SilentConnectionsHoldNoTLSStateAndGoEarly) {
  Settings s;
  s.first_bytes_timeout = 300ms;
  s.request_timeout = 60s;
  s.idle_timeout = 60s;
  Start(s);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(Connect(port()));
  ASSERT_TRUE(WaitForOpen(20));
  EXPECT_EQ(server_->tls_connections(), 0u);
  Client speaking(port());
  ASSERT_TRUE(speaking.ok());
  EXPECT_EQ(server_->tls_connections(), 1u);
  for (int fd : silent) {
    EXPECT_TRUE(ClosedByServer(fd));
    ::close(fd);
  }
  // The connection that spoke is not bound by the first-bytes deadline.
  ASSERT_TRUE(WaitForOpen(1));
  ASSERT_TRUE(speaking.Send(kGet));
  EXPECT_EQ(speaking.Answer(), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, MemoryIsGivenBackOnceABurstHasDrained) {
  std::atomic<int> released{0};
  Settings s;
  s.burst = 8;
  s.release_delay = 0ms;
  s.release_memory = [&released] { ++released; };
  Start(s);
  std::vector<int> crowd;
  for (int i = 0; i < 7; ++i) crowd.push_back(Connect(port()));
  ASSERT_TRUE(WaitForOpen(7));
  for (int fd : crowd) ::close(fd);
  ASSERT_TRUE(WaitForOpen(0));
  EXPECT_EQ(released.load(), 0) << "seven is no burst";

  crowd.clear();
  for (int i = 0; i < 8; ++i) crowd.push_back(Connect(port()));
  ASSERT_TRUE(WaitForOpen(8));
  for (int fd : crowd) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (released.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(released.load(), 1);
}

// Out of descriptors: the loop waits between tries, longer each time, and logs once a second at
// most however often it tries.
TEST_F(ServerTest, ExhaustedDescriptorsBackOffAndLogRarely) {
  std::atomic<int> tries{0};
  Settings s;
  s.accept = [&tries](int, sockaddr*, socklen_t*, int) {
    ++tries;
    errno = EMFILE;
    return -1;
  };
  zorlin::testing::LogCapture capture;
  const auto begun = std::chrono::steady_clock::now();
  Start(s);
  // Waking the loop: a connection waits in the backlog, which the failing accept never takes.
  const int waiting = Connect(port());
  ASSERT_GE(waiting, 0);
  const auto deadline = begun + kWaitBound;
  while (tries.load() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  server_->Stop();
  thread_.join();
  const auto elapsed = std::chrono::steady_clock::now() - begun;
  const int made = tries.load();
  ASSERT_GE(made, 6);
  // Waits of 5, 10, 20 ms and so on: far fewer tries than a spinning loop makes.
  EXPECT_LE(made, 2 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 5);
  const std::string text = capture.Text();
  const int lines = zorlin::testing::LogCapture::Count(text, "Web server: accept error: ");
  EXPECT_GE(lines, 1) << text;
  EXPECT_LE(lines, 1 + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) << text;
  ::close(waiting);
}

TEST(SourceBlock, AnIPv4AddressAloneAnIPv6Slash64) {
  auto of = [](const char* text) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':') == nullptr) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, text, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return SourceBlockOf(reinterpret_cast<sockaddr*>(&ss));
  };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"::a00:1", "10.0.0.1", false},  // IPv4-compatible is not IPv4-mapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(of(c.a) == of(c.b), c.same);
  }
}

TEST_F(ServerTest, ABusyPortIsAnError) {
  Start(Settings{});
  static const testing::TestKey key = testing::TestKey::EC();
  Settings s;
  s.address = "127.0.0.1";
  s.port = port();
  auto second = NewServer("lab", key.Certificate(), key.PKCS8(), s);
  ASSERT_TRUE(second.has_value());
  auto st = (*second)->ServerStart();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace zorlin::web
