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

#include <cstring>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"
#include "web/tls_testing.h"

namespace zorlin::web {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitBound = 10s;

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  Client(std::uint16_t port, const char* alpn = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = Connect(port);
    ssl_ = SSL_new(ctx_);
    if (alpn != nullptr) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn),
                          static_cast<unsigned>(std::strlen(alpn)));
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl_, fd_);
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
  std::string Answer() {
    std::string data;
    char buf[4096];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(data.substr(at + 16));
    while (data.size() < header_end + 4 + length) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data.substr(0, data.find("\r\n"));
  }

private:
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

TEST_F(ServerTest, HeaderLimit) {
  Settings s;
  s.header_limit = 4096;
  Start(s);
  Client small(port());
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(
      small.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(small.Answer(), "HTTP/1.1 200 OK");
  Client big(port());
  ASSERT_TRUE(big.ok());
  big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.Answer(), "");
  EXPECT_TRUE(ClosedByServer(big.fd()));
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
