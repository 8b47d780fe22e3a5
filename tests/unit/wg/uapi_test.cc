// The configuration protocol: the request parser against tables of lines, the get answer
// against the control client's own parser, and the server over a real socket in a temporary
// folder with a recording handler.

#include "wg/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "tunnel/wgctrl_internal.h"

namespace zorlin::wg {
namespace {

using namespace std::chrono_literals;
using conf::ParseAllowedIP;
using conf::ParseEndpoint;
using conf::ParseHexKey;
// The daemon's control client, on the other end of the socket.
using tunnel::DeviceConfig;
using tunnel::PeerConfig;

// Two distinct 64-digit hex keys of 32 bytes each, so device and peer keys can be told apart in
// results.
const std::string kHexA(64, 'a');
const std::string kHexB = std::string(62, '0') + "0b";

// Dereferences without checking, so it is only ever given the valid constants above.
conf::Key KeyOf(const std::string& hex) { return *ParseHexKey(hex); }

TEST(UapiParse, AcceptsEveryKey) {
  // A second public_key line starts a new peer, so remove=true belongs to peers[1] while
  // update_only through allowed_ip belong to peers[0]. fwmark 4294967295 is 2^32-1, the largest
  // 32-bit value.
  const std::string lines = "private_key=" + kHexA + "\nlisten_port=51820\nfwmark=4294967295\n"
                            "replace_peers=true\npublic_key=" + kHexB + "\nupdate_only=true\n"
                            "preshared_key=" + kHexA + "\nendpoint=[fd00::1]:7\n"
                            "persistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                            "allowed_ip=10.0.0.0/8\nallowed_ip=-fd00::/64\nprotocol_version=1\n"
                            "public_key=" + kHexA + "\nremove=true\n";
  auto set = ParseUapiSet(lines);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->private_key, KeyOf(kHexA));
  EXPECT_EQ(set->listen_port, 51820);
  EXPECT_EQ(set->fwmark, 4294967295u);
  EXPECT_TRUE(set->replace_peers);
  ASSERT_EQ(set->peers.size(), 2u);
  const UapiPeer& p = set->peers[0];
  EXPECT_EQ(p.public_key, KeyOf(kHexB));
  EXPECT_TRUE(p.update_only);
  EXPECT_FALSE(p.remove);
  EXPECT_EQ(p.preshared_key, KeyOf(kHexA));
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(EndpointText(p.endpoint), "[fd00::1]:7");
  EXPECT_EQ(p.persistent_keepalive, 25);
  // replace_allowed_ips becomes a kReplace entry and each allowed_ip becomes an add, or a remove
  // when it has a leading '-'. All entries are kept in line order.
  ASSERT_EQ(p.allowed_ips.size(), 3u);
  EXPECT_EQ(p.allowed_ips[0].kind, AllowedIPChange::Kind::kReplace);
  EXPECT_EQ(p.allowed_ips[1].kind, AllowedIPChange::Kind::kAdd);
  EXPECT_EQ(AllowedIPText(p.allowed_ips[1].ip), "10.0.0.0/8");
  EXPECT_EQ(p.allowed_ips[2].kind, AllowedIPChange::Kind::kRemove);
  EXPECT_EQ(AllowedIPText(p.allowed_ips[2].ip), "fd00::/64");
  EXPECT_TRUE(set->peers[1].remove);
}

// A request made by the control client must parse back on this side.
TEST(UapiParse, TheControlClientsRequestParsesBack) {
  DeviceConfig config;
  config.private_key = KeyOf(kHexA);
  config.listen_port = 1;
  config.replace_peers = true;
  PeerConfig& peer = config.peers.emplace_back();
  peer.public_key = KeyOf(kHexB);
  peer.endpoint = *ParseEndpoint("192.0.2.1:51820");
  peer.persistent_keepalive = 0s;
  peer.replace_allowed_ips = true;
  peer.allowed_ips = {*ParseAllowedIP("0.0.0.0/0"), *ParseAllowedIP("::/0")};
  auto request = tunnel::uapi::FormatSetRequest(config);
  ASSERT_TRUE(request);
  std::string_view body = *request;
  // ParseUapiSet takes only the key lines, so the operation line and the request's final byte are
  // cut off first.
  body.remove_prefix(std::strlen("set=1\n"));
  body.remove_suffix(1);
  auto set = ParseUapiSet(body);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->listen_port, 1);
  ASSERT_EQ(set->peers.size(), 1u);
  // A zero keepalive is still sent and reads back as 0.
  EXPECT_EQ(set->peers[0].persistent_keepalive, 0);
  // The three entries are the replace marker from replace_allowed_ips and the two prefixes.
  EXPECT_EQ(set->peers[0].allowed_ips.size(), 3u);
}

// A line with no '=' is a protocol error; a key=value line with an unknown key or a bad value is
// invalid. The cases cover a 63-digit or non-hex key, a port above 65535, signed values, an empty
// value, a fwmark of 2^32 and booleans other than the exact word true. They also cover an endpoint
// without a numeric address and port, a /33 IPv4 prefix, a double minus and a protocol version
// other than 1.
TEST(UapiParse, RejectsBadLines) {
  const std::string peer = "public_key=" + kHexB + "\n";
  struct Case {
    std::string lines;
    int code;
  };
  const Case cases[] = {
      {"no equals sign", kUapiErrorProtocol},
      {"private_key=" + kHexA.substr(1), kUapiErrorInvalid},
      {"private_key=" + std::string(63, 'a') + "g", kUapiErrorInvalid},
      {"listen_port=65536", kUapiErrorInvalid},
      {"listen_port=-1", kUapiErrorInvalid},
      {"listen_port=+1", kUapiErrorInvalid},
      {"listen_port=", kUapiErrorInvalid},
      {"fwmark=4294967296", kUapiErrorInvalid},
      {"replace_peers=false", kUapiErrorInvalid},
      {"unknown=1", kUapiErrorInvalid},
      // Peer keys before any peer are unknown device keys.
      {"endpoint=1.2.3.4:5", kUapiErrorInvalid},
      {"public_key=xyz", kUapiErrorInvalid},
      {peer + "update_only=1", kUapiErrorInvalid},
      {peer + "remove=yes", kUapiErrorInvalid},
      {peer + "preshared_key=00", kUapiErrorInvalid},
      {peer + "endpoint=host.example:1", kUapiErrorInvalid},
      {peer + "endpoint=1.2.3.4", kUapiErrorInvalid},
      {peer + "persistent_keepalive_interval=65536", kUapiErrorInvalid},
      {peer + "replace_allowed_ips=TRUE", kUapiErrorInvalid},
      {peer + "allowed_ip=10.0.0.0/33", kUapiErrorInvalid},
      {peer + "allowed_ip=--10.0.0.0/8", kUapiErrorInvalid},
      {peer + "protocol_version=2", kUapiErrorInvalid},
      // Device keys after a peer belong to no one.
      {peer + "listen_port=1", kUapiErrorInvalid},
  };
  // ASSERT_FALSE stops the loop before error() would be read from a result that parsed.
  for (const Case& c : cases) {
    auto set = ParseUapiSet(c.lines);
    ASSERT_FALSE(set) << c.lines;
    EXPECT_EQ(set.error().code, c.code) << c.lines;
  }
}

// In these cases an unknown name is shown only up to the first character that is not a lowercase
// letter, at most 32 characters, followed by its full length. The base64 line's 43-byte key shows
// only its leading y, a name starting with an uppercase letter shows nothing, and 43 lowercase
// letters show their first 32. A bad value is likewise shown only in part, with its full length of
// 44 bytes.
TEST(UapiParse, UnknownNamesAreRepeatedOnlyAsFarAsTheyLookLikeNames) {
  // A base64 key ends in "=": the whole line reads as a key with an empty value.
  const std::string base64 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string lower = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopq=";
  const std::string peer = "public_key=" + kHexB + "\n";
  struct Case {
    std::string lines;
    std::string text;
  };
  const Case cases[] = {
      {base64, R"~(invalid UAPI device key: "y...(43 bytes)")~"},
      {peer + base64, R"~(invalid UAPI peer key: "y...(43 bytes)")~"},
      {"Zm9v=1", R"~(invalid UAPI device key: "...(4 bytes)")~"},
      {lower, R"~(invalid UAPI device key: "abcdefghijklmnopqrstuvwxyzabcdef...(43 bytes)")~"},
      // Real names in the wrong place are shown whole.
      {"endpoint=1.2.3.4:5", R"~(invalid UAPI device key: "endpoint")~"},
      {peer + "persistent_keepalive=1", R"~(invalid UAPI peer key: "persistent_keepalive")~"},
      {"listen_port=" + base64, R"~(failed to parse listen_port: "yAnz5TF+lXXJ...(44 bytes)")~"},
  };
  for (const Case& c : cases) {
    auto set = ParseUapiSet(c.lines);
    ASSERT_FALSE(set) << c.lines;
    EXPECT_EQ(set.error().text, c.text) << c.lines;
  }
}

// The secret is 63 hex digits and an X, so it fails as a key value, and alone on a line it has no
// '='. In every case the error text must not contain its first 16 digits.
TEST(UapiParse, ErrorsNeverRepeatAKey) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeX";
  for (const std::string& lines : {"private_key=" + secret, "public_key=" + secret,
                                  "public_key=" + kHexB + "\npreshared_key=" + secret, secret}) {
    auto set = ParseUapiSet(lines);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text.find("0123456789abcdef"), std::string::npos) << set.error().text;
  }
}

// A device with one fully set peer and one with only a key, so the formatter's output for a bare
// peer is checked too.
conf::Device Snapshot() {
  conf::Device d;
  d.private_key = KeyOf(kHexA);
  d.listen_port = 51820;
  d.fwmark = 7;
  conf::Peer& p = d.peers.emplace_back();
  p.public_key = KeyOf(kHexB);
  p.endpoint = *ParseEndpoint("[fd00::2]:51821");
  p.last_handshake = timespec{1700000000, 5};
  p.rx_bytes = 10;
  p.tx_bytes = 20;
  p.persistent_keepalive = 25s;
  p.allowed_ips = {*ParseAllowedIP("10.1.0.0/16"), *ParseAllowedIP("fd00::/64")};
  conf::Peer& q = d.peers.emplace_back();
  q.public_key = KeyOf(kHexA);
  return d;
}

// The expected text fixes the field order per peer: public_key, then preshared_key written as 64
// zeros when unset, then protocol_version=1. Next come the endpoint only when set, the handshake
// seconds and nanoseconds, tx before rx, the keepalive in seconds and then each allowed_ip.
TEST(UapiFormat, GetAnswerInTheProtocolsForm) {
  EXPECT_EQ(FormatUapiGet(Snapshot()),
            "private_key=" + kHexA + "\nlisten_port=51820\nfwmark=7\n"
            "public_key=" + kHexB + "\npreshared_key=" + std::string(64, '0') + "\n"
            "protocol_version=1\nendpoint=[fd00::2]:51821\n"
            "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
            "tx_bytes=20\nrx_bytes=10\npersistent_keepalive_interval=25\n"
            "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"
            "public_key=" + kHexA + "\npreshared_key=" + std::string(64, '0') + "\n"
            "protocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
  // A default Device yields no lines at all.
  EXPECT_EQ(FormatUapiGet(conf::Device{}), "");
}

TEST(UapiFormat, TheControlClientReadsTheAnswer) {
  // The reply must end with the errno line and a blank line, as the server adds to a get answer.
  auto device = tunnel::uapi::ParseGetReply(FormatUapiGet(Snapshot()) + "errno=0\n\n", "wg9");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->listen_port, 51820);
  ASSERT_EQ(device->peers.size(), 2u);
  EXPECT_EQ(device->peers[0].rx_bytes, 10);
  EXPECT_EQ(device->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(device->peers[0].protocol_version, 1);
  // A handshake time of 0 reads back as no handshake.
  EXPECT_FALSE(device->peers[1].last_handshake);
}

// ---- The server ----

class RecordingHandler : public UapiHandler {
public:
  // The mutex guards the recorded calls because the server calls in on its own thread while the
  // test reads them.
  conf::Device Get() override {
    std::lock_guard lock(mu_);
    ++gets_;
    return Snapshot();
  }
  // Every set is recorded, even one it refuses. A set with listen_port 1 is refused with
  // kUapiErrorPortInUse and an error text, which gives the tests a way to make the handler fail.
  int Set(const UapiSet& set, std::string& error) override {
    std::lock_guard lock(mu_);
    sets_.push_back(set);
    if (set.listen_port == 1) {
      error = "port taken";
      return kUapiErrorPortInUse;
    }
    return 0;
  }
  std::size_t sets() {
    std::lock_guard lock(mu_);
    return sets_.size();
  }
  // Returns a copy under the lock; at throws on an index past the recorded sets.
  UapiSet set(std::size_t i) {
    std::lock_guard lock(mu_);
    return sets_.at(i);
  }

private:
  std::mutex mu_;
  int gets_ = 0;
  std::vector<UapiSet> sets_;
};

class UapiServerTest : public ::testing::Test {
protected:
  // The server gets a cap of 4 connections and timeout_, which a test may change before calling
  // SetUp again. Serve runs on thread_ and its status is kept in result_.
  void SetUp() override {
    path_ = dir_.path() / "run" / "wg0.sock";
    UapiServerOptions options;
    // Logged lines are collected under mu_ for errors().
    options.logError = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(line);
    };
    options.maxConnections = 4;
    options.requestTimeout = timeout_;
    auto server = UapiServer::Listen(path_, handler_, options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  // Close makes Serve return, and the thread is joined before the server is destroyed. The checks
  // make a second call harmless, which ARequestMustBeWholeInTimeHoweverItTrickles relies on.
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  int Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Reads until `count` answers ("errno=N\n\n") or the peer closes; polls with a deadline.
  static std::string ReadAnswers(int fd, int count) {
    // Each errno= with a blank line anywhere after it counts once. For example,
    // "errno=0\n\nerrno=-9" counts 1 and reading goes on. Polling in 100 ms steps lets the
    // deadline be checked, and "<closed>" tells a close apart from a timeout.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int seen = 0;
      for (std::size_t at = 0; (at = got.find("errno=", at)) != std::string::npos; ++at) {
        if (got.find("\n\n", at) != std::string::npos) ++seen;
      }
      if (seen >= count) return got;
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return got;
      if (p.revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The ASSERT only returns from Send, so the calling test goes on.
  static void Send(int fd, std::string_view text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  std::chrono::milliseconds timeout_ = 60s;
  RecordingHandler handler_;
  std::unique_ptr<UapiServer> server_;
  std::thread thread_;
  util::Status result_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// lstat checks the socket file itself, whose mode must give access to its owner alone.
TEST_F(UapiServerTest, SocketFileIsPrivate) {
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UapiServerTest, RequestsOnOneConnectionEachGetAnAnswer) {
  // Five requests are sent: a get, a set of port 9, a set of port 1 that the handler refuses, an
  // empty set, and a get whose closing blank line comes in a second write.
  const int fd = Connect();
  // Several requests in one write, the last one split over two.
  Send(fd, "get=1\n\nset=1\nlisten_port=9\n\nset=1\nlisten_port=1\n\nset=1\n\nget=1\n");
  Send(fd, "\n");
  const std::string got = ReadAnswers(fd, 5);
  const std::string get = FormatUapiGet(Snapshot()) + "errno=0\n\n";
  // Answers come in request order, and the refused set answers -98, the value of the handler's
  // kUapiErrorPortInUse.
  EXPECT_EQ(got, get + "errno=0\n\nerrno=-98\n\nerrno=0\n\n" + get);
  ASSERT_EQ(handler_.sets(), 3u);
  EXPECT_EQ(handler_.set(0).listen_port, 9);
  // The empty set reached the handler with no listen_port.
  EXPECT_FALSE(handler_.set(2).listen_port);
  ::close(fd);
  const auto e = errors();
  ASSERT_EQ(e.size(), 1u);
  // Only the refused set is logged, with its code and the handler's text.
  EXPECT_EQ(e[0], "IPC error -98: port taken");
}

TEST_F(UapiServerTest, MalformedRequestsGetTheErrorAndTheDeviceServesOn) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // A bad value answers -22, a line with no '=' answers -71, a device key after a peer answers
  // -22, and a get followed by more than its blank line answers -22.
  const Case cases[] = {
      {"set=1\nlisten_port=x\n\n", "errno=-22\n\n"},
      {"set=1\nnonsense\n\n", "errno=-71\n\n"},
      {"set=1\npublic_key=" + kHexB + "\nfwmark=1\n\n", "errno=-22\n\n"},
      {"get=1\nx", "errno=-22\n\n"},
      // Not an operation at all: the connection closes without an answer.
      {"private_key=" + kHexA + "\n", "<closed>"},
      {"\n", "<closed>"},
  };
  for (const Case& c : cases) {
    const int fd = Connect();
    Send(fd, c.request);
    EXPECT_EQ(ReadAnswers(fd, 1), c.answer) << c.request;
    ::close(fd);
  }
  // No set got past parsing to the handler, no logged line contains the key, and a fresh
  // connection is still served.
  EXPECT_EQ(handler_.sets(), 0u);
  for (const std::string& line : errors()) {
    EXPECT_EQ(line.find(kHexA.substr(0, 16)), std::string::npos) << line;
  }
  const int fd = Connect();
  Send(fd, "get=1\n\n");
  EXPECT_TRUE(ReadAnswers(fd, 1).ends_with("errno=0\n\n"));
  ::close(fd);
}

TEST_F(UapiServerTest, EndOfInputEndsASetRequest) {
  const int fd = Connect();
  // Half-closing the write side without a blank line still ends the request, and the request is
  // applied.
  Send(fd, "set=1\nfwmark=3\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAnswers(fd, 1), "errno=0\n\n");
  ::close(fd);
  ASSERT_EQ(handler_.sets(), 1u);
  EXPECT_EQ(handler_.set(0).fwmark, 3u);
}

// A connection that has sent its request, as a tool's has when it connects.
int ConnectWith(const std::filesystem::path& path, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

// A tool that sends its request on connect is answered in every round, despite 25 idle connections
// against 4 slots.
TEST_F(UapiServerTest, IdleConnectionsBeyondTheCapNeverShutAToolOut) {
  // Far more idle connections than slots (4): each newcomer pushes out the oldest one.
  std::vector<int> idle;
  for (int i = 0; i < 25; ++i) idle.push_back(Connect());
  for (int round = 0; round < 3; ++round) {
    const int fd = ConnectWith(path_, "get=1\n\n");
    EXPECT_TRUE(ReadAnswers(fd, 1).ends_with("errno=0\n\n")) << round;
    ::close(fd);
    idle.push_back(Connect());
  }
  // The oldest ones were closed to make room.
  EXPECT_EQ(ReadAnswers(idle.front(), 1), "<closed>");
  for (int fd : idle) ::close(fd);
}

TEST_F(UapiServerTest, DeletedSocketFileEndsServing) {
  // Removing the socket file makes Serve return a failure by itself, without Close.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  thread_.join();
  EXPECT_FALSE(result_);
}

TEST_F(UapiServerTest, LiveSocketIsNotTakenOver) {
  RecordingHandler other;
  // A second Listen on a path that a live server holds fails.
  auto second = UapiServer::Listen(path_, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "unix socket in use");
}

TEST(UapiServerFile, StaleSocketIsReplacedAndRemovedOnClose) {
  testing::TempDir dir;
  const auto path = dir.path() / "wg1.sock";
  {
    // A stale socket file: it is bound, then closed, with no listener behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  RecordingHandler handler;
  auto server = UapiServer::Listen(path, handler);
  ASSERT_TRUE(server) << server.error().message();
  // Serve returns success after Close, and the file must be gone only once the server is
  // destroyed.
  std::thread t([&] { EXPECT_TRUE((*server)->Serve()); });
  (*server)->Close();
  t.join();
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UapiServerTest, ARequestMustBeWholeInTimeHoweverItTrickles) {
  // A server of its own with a short request time.
  TearDown();
  timeout_ = 100ms;
  SetUp();
  struct Case {
    const char* what;
    std::string first;  // sent at once, then one byte of a line that never ends, again and again
  };
  const Case cases[] = {
      {"never a request", ""},
      {"a request begun", "set=1\nfwmark="},
      {"after an answer", "get=1\n\nset=1\nfwmark="},
  };
  for (const Case& c : cases) {
    const int fd = Connect();
    // The first case sends nothing before the trickle, and the third first gets an answer to a
    // whole get.
    if (!c.first.empty()) Send(fd, c.first);
    // Closed while bytes still come; 10 s of trickle is far beyond the 100 ms it has.
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < until) {
      // A failed send or a read of end of input means the server closed the connection. Any answer
      // bytes are drained without blocking.
      closed = ::send(fd, "1", 1, MSG_NOSIGNAL) < 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        closed = closed || n == 0;
      }
    }
    EXPECT_TRUE(closed) << c.what;
    ::close(fd);
  }
  // None of the unfinished sets reached the handler.
  EXPECT_EQ(handler_.sets(), 0u);
}

// Records the thread of each call.
class ThreadHandler : public RecordingHandler {
public:
  // Has its own mutex because the base's is private. Each Get records the calling thread before
  // answering.
  conf::Device Get() override {
    std::lock_guard lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    return RecordingHandler::Get();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

private:
  std::mutex mu_;
  std::vector<std::thread::id> threads_;
};

TEST(UapiServerInProcess, TheProcesssOwnClientIsAnsweredWithoutTheSocket) {
  testing::TempDir dir;
  const auto path = dir.path() / "wg3.sock";
  ThreadHandler handler;
  std::vector<std::string> errors;
  std::mutex mu;
  UapiServerOptions options;
  options.logError = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  };
  // Not one connection would be served: only the way in without the socket answers.
  options.maxConnections = 0;
  auto server = UapiServer::Listen(path, handler, options);
  ASSERT_TRUE(server) << server.error().message();
  std::thread serving([&] { EXPECT_TRUE((*server)->Serve()); });
  // Stop closes the server and joins on every exit, so an early return from a failed ASSERT never
  // destroys a joinable thread, which would end the process.
  struct Stop {
    UapiServer& server;
    std::thread& serving;
    ~Stop() {
      server.Close();
      if (serving.joinable()) serving.join();
    }
  } stop{**server, serving};
  // Serve opens the way in as it starts.
  util::Result<std::string> got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Retries every 50 ms until Serve has opened the in-process way in, for at most 10 s.
  do {
    got = tunnel::uapi::Exchange(path.string(), "get=1\n\n", 50ms);
  } while (!got && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, FormatUapiGet(Snapshot()) + "errno=0\n\n");
  // On the caller's own thread, not queued for the server's.
  const auto threads = handler.threads();
  ASSERT_FALSE(threads.empty());
  // The last Get ran on the test's own thread.
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
  // The same path however it is spelled; the answers and errors are those of the socket.
  DeviceConfig config;
  config.listen_port = 1;
  // The path with a "." component reaches the same server. Port 1 makes the handler refuse, and
  // the reply's errno starts the error message.
  auto refused = tunnel::uapi::SetDevice((dir.path() / "." / "wg3.sock").string(), config, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("errno=-98 ")) << refused.error().message();
  // An unknown operation gets no reply: the client sees the connection close, and the server logs
  // the operation name.
  auto bad = tunnel::uapi::Exchange(path.string(), "hello=1\n\n", 50ms);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "read unix " + path.string() + ": connection closed before the end of the reply");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(errors, (std::vector<std::string>{"IPC error -98: port taken",
                                                 R"~(invalid UAPI operation: "hello")~"}));
  }
  // Once closed, the process's client meets the socket like anyone else: nobody answers.
  (*server)->Close();
  serving.join();
  EXPECT_FALSE(tunnel::uapi::Exchange(path.string(), "get=1\n\n", 50ms));
  // The handler was not called again after Close.
  EXPECT_EQ(handler.threads().size(), threads.size());
}

}  // namespace
}  // namespace zorlin::wg
