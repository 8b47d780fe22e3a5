// The command-center client against tools/fake-command-center on loopback.
//
//   test process ──HTTP/HTTPS──► fake on 127.0.0.1:<port>  (config file, control file, request log)
//                 └─redirect───► second fake on 127.0.0.2:<port>  (cross-host cases)
//
// Every fake is a child process of the test, stopped in TearDown; every file lives in a
// temporary directory removed there too.

#include "testing/temp_dir.h"
#include "connector/command_center.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"

extern char** environ;

namespace zorlin::connector {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kFakeScript =
    std::string(ZORLIN_TEST_DATA) + "/../../../tools/fake-command-center";
constexpr const char* kKey = "key-7f3a9c-secret";
constexpr const char* kName = "conn-1";
constexpr const char* kConfigPath = "/api/experimental/v2/satellite_facing/config/conn-1";
constexpr const char* kStatusPath = "/api/experimental/v2/satellite_facing/conn-1/status/";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  // Written beside and renamed, so that the fake never reads half a file.
  fs::path tmp = p;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p);
}

// A child process started with an argument vector; stopped and reaped on destruction.
class Child {
public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv[0] with stdout to a pipe (kept for ReadLine) and stderr to `stderr_path`.
  bool Start(const std::vector<std::string>& args, const fs::path& stderr_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (err >= 0) ::close(err);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    out_ = fds[0];
    return true;
  }

  // One line of the child's stdout, or nothing when the deadline passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    std::string line;
    while (out_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      char c;
      const ssize_t got = ::read(out_, &c, 1);
      if (got <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // Waits for the exit of a child that ends by itself.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  void Stop() {
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(5s)) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a short command to its end; false when it fails or overruns.
bool RunToEnd(const std::vector<std::string>& args, const fs::path& dir) {
  Child c;
  if (!c.Start(args, dir / "run.err")) return false;
  auto code = c.Wait(30s);
  return code && *code == 0;
}

using testing::TempDir;

struct FakeOptions {
  std::string host = "127.0.0.1";
  std::optional<std::string> api_key = std::string(kKey);
  bool tls = false;
  bool raw = false;  // serve the config file without the {"data": ...} envelope
};

class FakeCommandCenter {
public:
  FakeCommandCenter(const fs::path& dir, const FakeOptions& options, const fs::path& tls_dir)
      : dir_(dir), options_(options) {
    fs::create_directories(dir_);
    WriteFile(dir_ / "config.json", "{}");
    std::vector<std::string> args = {kPython,
                                     kFakeScript,
                                     "--listen",
                                     options.host + ":0",
                                     "--config",
                                     (dir_ / "config.json").string(),
                                     "--log",
                                     (dir_ / "requests.jsonl").string(),
                                     "--control",
                                     (dir_ / "control.json").string(),
                                     "--exit-with-parent"};
    if (options.api_key) {
      args.push_back("--api-key");
      args.push_back(*options.api_key);
    }
    if (options.raw) args.push_back("--raw");
    if (options.tls) {
      args.insert(args.end(), {"--cert", (tls_dir / "server.pem").string(), "--key",
                               (tls_dir / "server.key").string()});
    }
    if (!child_.Start(args, dir_ / "stderr.txt")) return;
    auto line = child_.ReadLine(10s);
    if (!line || !line->starts_with("listening ")) return;
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  bool ok() const { return port_ > 0; }
  std::string Diagnostics() const { return ReadFile(dir_ / "stderr.txt"); }
  std::string URL() const {
    return std::string(options_.tls ? "https://" : "http://") + options_.host + ":" +
           std::to_string(port_);
  }
  void SetConfig(const std::string& text) { WriteFile(dir_ / "config.json", text); }
  void SetControl(const json& control) { WriteFile(dir_ / "control.json", control.dump()); }

  std::vector<json> Requests() const {
    std::vector<json> out;
    std::istringstream in(ReadFile(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

private:
  fs::path dir_;
  FakeOptions options_;
  Child child_;
  int port_ = 0;
};

// Header names of a recorded request, in lower case.
std::set<std::string> HeaderNames(const json& request) {
  std::set<std::string> names;
  for (const auto& h : request["headers"]) {
    std::string n = h[0].get<std::string>();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(n);
  }
  return names;
}

std::optional<std::string> Header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0].get<std::string>();
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

// Steady time run faster by `speed`, for the client's limits and the test's own measure alike: a
// limit of seconds on it passes in a fraction of one.
class FastClock {
public:
  explicit FastClock(int speed) : speed_(speed), origin_(steady_clock::now()) {}
  steady_clock::time_point Now() const { return origin_ + (steady_clock::now() - origin_) * speed_; }
  std::function<steady_clock::time_point()> Function() const {
    return [this] { return Now(); };
  }

private:
  const int speed_;
  const steady_clock::time_point origin_;
};

class CommandCenterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    console_fd_ = ::open((tmp_.path() / "console.txt").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(console_fd_, 0);
    log_file_ = tmp_.path() / "log" / "connector.log";
    OpenLog();
  }

  // Logs into the test's directory; again after LogText, to go on capturing.
  void OpenLog() {
    log::LogPaths paths;
    paths.directory = log_file_.parent_path();
    paths.rotation.file = log_file_;
    paths.console_fd = console_fd_;
    log::setupLogging(false, paths);
  }

  void TearDown() override {
    fakes_.clear();
    log::Close();
    if (console_fd_ >= 0) ::close(console_fd_);
    ::unsetenv("CURL_CA_BUNDLE");
  }

  // Everything logged so far; logging is closed by this.
  std::string LogText() {
    log::Close();
    return ReadFile(log_file_);
  }

  std::vector<std::string> LogLinesWith(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // A throw-away CA and a server certificate for 127.0.0.1 and 127.0.0.2 signed by it.
  void MakeTestCA() {
    const fs::path d = tmp_.path() / "tls";
    fs::create_directories(d);
    WriteFile(d / "ext.cnf",
              "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    const std::string ec = "ec_paramgen_curve:prime256v1";
    ASSERT_TRUE(RunToEnd({"/usr/bin/openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          ec,
                          "-nodes",
                          "-keyout",
                          (d / "ca.key").string(),
                          "-out",
                          (d / "ca.pem").string(),
                          "-days",
                          "2",
                          "-subj",
                          "/CN=zorlin test CA",
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"},
                         d));
    ASSERT_TRUE(RunToEnd({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", ec,
                          "-nodes", "-keyout", (d / "server.key").string(), "-out",
                          (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"},
                         d));
    ASSERT_TRUE(RunToEnd(
        {"/usr/bin/openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
         (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
         (d / "server.pem").string(), "-days", "2", "-extfile", (d / "ext.cnf").string()},
        d));
  }

  fs::path TLSDir() const { return tmp_.path() / "tls"; }

  FakeCommandCenter& StartFake(const FakeOptions& options = {}) {
    const fs::path dir = tmp_.path() / ("fake" + std::to_string(fakes_.size()));
    fakes_.push_back(std::make_unique<FakeCommandCenter>(dir, options, TLSDir()));
    FakeCommandCenter& f = *fakes_.back();
    EXPECT_TRUE(f.ok()) << "fake command center did not start: " << f.Diagnostics();
    return f;
  }

  static Config ConfigFor(const std::string& url, const std::string& key = kKey) {
    return Config{.CommandCenterURL = url, .APIKeySecret = key, .ConnectorName = kName};
  }

  static servicetunnel::HostInfo SomeHost() {
    servicetunnel::HostInfo h;
    h.Name = "host-a";
    h.IPAddresses = std::vector<std::string>{"127.0.0.1/8", "10.0.0.5/24"};
    return h;
  }

  TempDir tmp_;
  int console_fd_ = -1;
  fs::path log_file_;
  std::vector<std::unique_ptr<FakeCommandCenter>> fakes_;
};

constexpr const char* kSomeConfig =
    R"({"id":"cfg-1","name":"conn-1","tunnel_ip_address":"100.64.0.2","keepalive":25,)"
    R"("wireguard_private_key":"cHJpdmF0ZQ==","cidrs":["10.1.0.0/16"],"updated_at":1700000000,)"
    R"("ssh_ca_public_key":"ssh-ed25519 AAAA","access_tiers":[{"access_tier_id":"at-1"}]})";

TEST_F(CommandCenterTest, LoadsTheConfigurationOverHTTPWithOnlyTheAuthorizationHeader) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetConfig(kSomeConfig);
  HttpCommandCenter cc;

  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "cfg-1");
  EXPECT_EQ(got->Keepalive, 25);
  EXPECT_EQ(got->UpdatedAt, 0);
  EXPECT_EQ(got->SSHCAPublicKey, "ssh-ed25519 AAAA");
  ASSERT_TRUE(got->CIDRs);
  EXPECT_EQ(*got->CIDRs, std::vector<std::string>{"10.1.0.0/16"});

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], kConfigPath);
  EXPECT_EQ(HeaderNames(requests[0]), (std::set<std::string>{"host", "accept", "authorization"}));
  EXPECT_EQ(Header(requests[0], "Authorization"), kKey);
  EXPECT_EQ(requests[0]["body_length"], 0);
}

TEST_F(CommandCenterTest, LoadsTheConfigurationOverHTTPSWithATestCA) {
  ASSERT_NO_FATAL_FAILURE(MakeTestCA());
  ::setenv("CURL_CA_BUNDLE", (TLSDir() / "ca.pem").c_str(), 1);
  auto& fake = StartFake({.tls = true});
  ASSERT_TRUE(fake.ok());
  fake.SetConfig(kSomeConfig);
  HttpCommandCenter cc;

  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "cfg-1");
  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST_F(CommandCenterTest, RefusesAServerTheHostDoesNotTrust) {
  ASSERT_NO_FATAL_FAILURE(MakeTestCA());
  auto& fake = StartFake({.tls = true});
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;  // built without the test CA

  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + fake.URL() + kConfigPath + "\": "));
  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(LogLinesWith("PUT ").empty());
}

TEST_F(CommandCenterTest, ABaseURLEndingInASlashGivesADoubleSlash) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  ASSERT_TRUE(cc.LoadConnectorConfig(ConfigFor(fake.URL() + "/")));
  ASSERT_TRUE(cc.ReportStatus(ConfigFor(fake.URL() + "/"), "1.3.0", SomeHost(), std::nullopt));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], std::string("/") + kConfigPath);
  EXPECT_EQ(requests[1]["path"], std::string("/") + kStatusPath);
}

TEST_F(CommandCenterTest, AWrongKeyGivesTheStatusAndBody) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL(), "not-the-key"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "response status code 401, body denied");
}

struct BodyCase {
  const char* name;
  const char* body;  // served as it is, without the envelope
  bool ok;
  const char* want_name;
};

class ConfigBodyTest : public CommandCenterTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ConfigBodyTest, DecodesTheAnswer) {
  const BodyCase& c = GetParam();
  auto& fake = StartFake({.raw = true});
  ASSERT_TRUE(fake.ok());
  fake.SetConfig(c.body);
  HttpCommandCenter cc;

  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  const auto parse_lines = LogLinesWith("could not parse API response: ");
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Name, c.want_name);
    EXPECT_EQ(got->UpdatedAt, 0);
    EXPECT_TRUE(parse_lines.empty());
  } else {
    ASSERT_FALSE(got);
    ASSERT_EQ(parse_lines.size(), 1u);
    EXPECT_THAT(parse_lines[0], HasSubstr("[EROR]"));
    EXPECT_THAT(parse_lines[0],
                ::testing::EndsWith(std::string("could not parse API response: ") + c.body));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ConfigBodyTest,
    ::testing::Values(BodyCase{"NotJSON", "<html>this is not json</html>", false, ""},
                      BodyCase{"Empty", "", false, ""},
                      BodyCase{"WrongType", R"({"data":{"keepalive":"25"}})", false, ""},
                      BodyCase{"ListWhereTextExpected", R"({"data":{"name":["x"]}})", false, ""},
                      BodyCase{"EmptyObject", "{}", true, ""},
                      BodyCase{"NullData", R"({"data":null})", true, ""},
                      BodyCase{"TrailingText",
                               R"({"data":{"name":"n1","updated_at":5}} and then some)", true,
                               "n1"},
                      BodyCase{"SecondValueIgnored",
                               R"({"data":{"name":"n2"}}{"data":{"name":"n3"}})", true, "n2"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(CommandCenterTest, ReportsStatusWithTheBodyLengthAndNoContentType) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  tunnel::PeerStatusList peers = std::vector<servicetunnel::SatellitePeerStatus>{{}};
  (*peers)[0].AccessTierID = "at-1";
  (*peers)[0].Healthy = true;

  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), peers);
  ASSERT_TRUE(sent) << sent.error().message();

  servicetunnel::PeersStatus want;
  want.ConnectorVersion = "1.3.0";
  want.HostInfo = SomeHost();
  want.Peers = peers;
  const std::string json_sent = servicetunnel::ToJSON(want);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], kStatusPath);
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"host", "accept", "authorization", "content-length"}));
  EXPECT_EQ(Header(requests[0], "Authorization"), kKey);
  EXPECT_EQ(Header(requests[0], "Content-Length"), std::to_string(json_sent.size()));
  EXPECT_EQ(requests[0]["body"], json_sent);
  EXPECT_THAT(json_sent, HasSubstr(R"("ip_addresses":["127.0.0.1/8","10.0.0.5/24"])"));

  const std::string log_text = LogText();
  EXPECT_THAT(log_text, HasSubstr("[INFO]"));
  EXPECT_THAT(log_text, HasSubstr("PUT " + fake.URL() + kStatusPath + " [200]: " + json_sent));
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr(kKey)));
}

TEST_F(CommandCenterTest, AnAbsentPeerListIsSentAsNull) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  ASSERT_TRUE(cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0]["body"].get<std::string>(), HasSubstr(R"("peers":null)"));
}

struct StatusCase {
  const char* name;
  int status;
  const char* body;
};

class PutStatusTest : public CommandCenterTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PutStatusTest, AnyStatusButOKFailsAndIsStillLogged) {
  const StatusCase& c = GetParam();
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetControl({{"mode", "status"}, {"status", c.status}, {"body", c.body}});
  HttpCommandCenter cc;

  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "response status code " + std::to_string(c.status) + ", body " + c.body);
  auto lines =
      LogLinesWith("PUT " + fake.URL() + kStatusPath + " [" + std::to_string(c.status) + "]: {");
  EXPECT_EQ(lines.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, PutStatusTest,
                         ::testing::Values(StatusCase{"NoContent", 204, ""},
                                           StatusCase{"Created", 201, "made"},
                                           StatusCase{"ServerError", 500, "boom"},
                                           StatusCase{"NotFound", 404, "no such connector"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(CommandCenterTest, AGetAnsweredWithAnErrorStatusGivesStatusAndBody) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetControl({{"mode", "status"}, {"status", 503}, {"body", "maintenance"}});
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "response status code 503, body maintenance");
}

TEST_F(CommandCenterTest, AnUnreachableServerFailsWithoutAPutLine) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(url));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Get \"" + url + kConfigPath + "\": "));
  auto sent = cc.ReportStatus(ConfigFor(url), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), StartsWith("Put \"" + url + kStatusPath + "\": "));
  EXPECT_TRUE(LogLinesWith("PUT ").empty());
}

TEST_F(CommandCenterTest, UnusableURLsFailBeforeAnythingIsSent) {
  HttpCommandCenter cc;
  for (const char* url : {"127.0.0.1:1", "ftp://127.0.0.1:1", "http://bad host", ""}) {
    auto got = cc.LoadConnectorConfig(ConfigFor(url));
    EXPECT_FALSE(got) << url;
    auto sent = cc.ReportStatus(ConfigFor(url), "1.3.0", SomeHost(), std::nullopt);
    EXPECT_FALSE(sent) << url;
  }
  EXPECT_TRUE(LogLinesWith("PUT ").empty());
}

TEST_F(CommandCenterTest, AKeyWithALineBreakIsNotSent) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  const std::string key = "abc\r\nX-Injected: 1";
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL(), key));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("abc")));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CommandCenterTest, AStalledServerIsAbandonedAfterTheInjectedLimit) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  const FastClock clock(40);
  HttpCommandCenter cc(HttpClientLimits{.stall = 2s, .now = clock.Function(), .tick = 5ms});

  fake.SetControl({{"mode", "stall-accept"}});
  auto start = clock.Now();
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  EXPECT_FALSE(got);
  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  EXPECT_FALSE(sent);
  // No answer arrived, so there is nothing to log.
  EXPECT_TRUE(LogLinesWith("PUT ").empty());

  // Headers, then silence: the answer arrived but its body never does.
  fake.SetControl({{"mode", "stall-headers"}});
  got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  EXPECT_FALSE(got);
  OpenLog();
  sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  EXPECT_FALSE(sent);
  const auto elapsed = clock.Now() - start;
  EXPECT_GE(elapsed, 7s);
  EXPECT_LT(elapsed, 30s);
  EXPECT_EQ(LogLinesWith("PUT " + fake.URL() + kStatusPath + " [200]: ").size(), 1u);
}

// A server that sends a byte now and then never stalls; the overall limit ends the request, and
// the next request is served again.
TEST_F(CommandCenterTest, ADrippingServerIsAbandonedAtTheOverallLimit) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetConfig(kSomeConfig);
  HttpCommandCenter cc(HttpClientLimits{.stall = 60s, .total = 150ms, .tick = 10ms});

  fake.SetControl({{"mode", "drip"}, {"seconds", 0.01}});
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("timed out")) << got.error().message();
  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("timed out")) << sent.error().message();

  fake.SetControl({{"mode", "normal"}});
  got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "cfg-1");
}

struct BodyForLogCase {
  const char* name;
  std::string body;
  std::string want;
};

class BodyForLogTest : public ::testing::TestWithParam<BodyForLogCase> {};

TEST_P(BodyForLogTest, HidesThePrivateKeyAndBoundsTheLength) {
  const BodyForLogCase& c = GetParam();
  EXPECT_EQ(BodyForLog(c.body, 100), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyForLogTest,
    ::testing::Values(
        BodyForLogCase{"Plain", "<html>no</html>", "<html>no</html>"},
        BodyForLogCase{"Empty", "", ""},
        BodyForLogCase{"WrongTypeBeside",
                       R"({"data":{"wireguard_private_key":"c2VjcmV0","keepalive":"25"}})",
                       R"({"data":{"wireguard_private_key":"[redacted]","keepalive":"25"}})"},
        BodyForLogCase{"Blanks", "{ \"wireguard_private_key\" :\n \"c2VjcmV0\" }",
                       "{ \"wireguard_private_key\" :\n \"[redacted]\" }"},
        BodyForLogCase{"EscapesInside", R"({"wireguard_private_key":"a\"b\\"})",
                       R"({"wireguard_private_key":"[redacted]"})"},
        BodyForLogCase{"CutShort", R"({"data":{"wireguard_private_key":"c2VjcmV0)",
                       R"({"data":{"wireguard_private_key":"[redacted]")"},
        BodyForLogCase{"OtherCase", R"({"WireGuard_Private_Key":"c2VjcmV0"})",
                       R"({"WireGuard_Private_Key":"[redacted]"})"},
        BodyForLogCase{"NotAString", R"({"wireguard_private_key":{"k":[1,"}"]},"x":1})",
                       R"({"wireguard_private_key":"[redacted]","x":1})"},
        BodyForLogCase{"Number", R"({"wireguard_private_key":12345})",
                       R"({"wireguard_private_key":"[redacted]"})"},
        BodyForLogCase{"Twice", R"([{"wireguard_private_key":"a"},{"wireguard_private_key":"b"}])",
                       R"([{"wireguard_private_key":"[redacted]"},{"wireguard_private_key":"[redacted]"}])"},
        BodyForLogCase{"QuotedInsideAText",
                       R"({"error":"bad {\"wireguard_private_key\":\"c2VjcmV0\"}"})",
                       R"({"error":"bad {\"wireguard_private_key\":\"[redacted]\"}"})"},
        // The decoder takes the name after unescaping and folding, so the redaction does too.
        BodyForLogCase{"EscapedUnderscore",
                       R"({"data":{"wireguard\u005fprivate_key":"c2VjcmV0","keepalive":"x"}})",
                       R"({"data":{"wireguard\u005fprivate_key":"[redacted]","keepalive":"x"}})"},
        BodyForLogCase{"LettersEscapedInEitherCase",
                       R"({"\u0077iREGUARD\u005Fpriv\u0061te\u005f\u006Bey":"c2VjcmV0"})",
                       R"({"\u0077iREGUARD\u005Fpriv\u0061te\u005f\u006Bey":"[redacted]"})"},
        BodyForLogCase{"EscapedAsASurrogatePairIsNotTheName",
                       R"({"wireguard_private_\ud835\udc24ey":"c2VjcmV0"})",
                       R"({"wireguard_private_\ud835\udc24ey":"c2VjcmV0"})"},
        BodyForLogCase{"KelvinSignEscaped", R"({"WIREGUARD_PRIVATE_\u212aEY":"c2VjcmV0"})",
                       R"({"WIREGUARD_PRIVATE_\u212aEY":"[redacted]"})"},
        BodyForLogCase{"KelvinSignRaw", "{\"wireguard_private_\xE2\x84\xAA" "ey\":\"c2VjcmV0\"}",
                       "{\"wireguard_private_\xE2\x84\xAA" "ey\":\"[redacted]\"}"},
        BodyForLogCase{"EscapedInsideAText",
                       R"({"error":"bad {\"wireguard\\u005fprivate_key\":\"c2VjcmV0\"}"})",
                       R"({"error":"bad {\"wireguard\\u005fprivate_key\":\"[redacted]\"}"})"},
        BodyForLogCase{"EscapedSolidusIsNotTheName", R"({"wireguard\/private_key":"c2VjcmV0"})",
                       R"({"wireguard\/private_key":"c2VjcmV0"})"},
        BodyForLogCase{"YAMLish", "wireguard_private_key: c2VjcmV0\nname: x",
                       "wireguard_private_key: \"[redacted]\"\nname: x"},
        BodyForLogCase{"NameAloneIsKept", "wireguard_private_key is missing",
                       "wireguard_private_key is missing"},
        BodyForLogCase{"Long", std::string(101, 'x'), std::string(100, 'x') + "... (101 bytes in all)"},
        BodyForLogCase{"CutBetweenCharacters", std::string(99, 'x') + "\xc3\xa9" + std::string(10, 'y'),
                       std::string(99, 'x') + "... (111 bytes in all)"},
        BodyForLogCase{"KeyBeyondTheCut",
                       std::string(96, ' ') + R"({"wireguard_private_key":"c2VjcmV0"})",
                       std::string(96, ' ') + R"({"wi... (132 bytes in all))"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The body of a 200 answer that does not decode is logged, but never the key inside it.
TEST_F(CommandCenterTest, AnUndecodableAnswerIsLoggedWithoutItsKey) {
  auto& fake = StartFake({.raw = true});
  ASSERT_TRUE(fake.ok());
  const std::string body =
      R"({"data":{"wireguard_private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)"
      R"("keepalive":"25"}})";
  fake.SetConfig(body);
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  const std::string text = LogText();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("yAnz5TF")));
  EXPECT_THAT(text, HasSubstr(R"(could not parse API response: {"data":{"wireguard_private_key":)"
                              R"("[redacted]","keepalive":"25"}})"));
}

// A password in the command center's URL is never logged nor put in an error text.
TEST_F(CommandCenterTest, APasswordInTheURLIsRedacted) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  const std::string host = fake.URL().substr(std::string("http://").size());
  HttpCommandCenter cc;
  const std::string url = "http://lab:pw-7c1e@" + host;
  ASSERT_TRUE(cc.ReportStatus(ConfigFor(url), "1.3.0", SomeHost(), std::nullopt));

  const std::string port = std::to_string(ClosedPort());
  auto got = cc.LoadConnectorConfig(ConfigFor("http://lab:pw-7c1e@127.0.0.1:" + port));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("Get \"http://lab:[redacted]@127.0.0.1:" + port + kConfigPath + "\": "));
  auto bad = cc.LoadConnectorConfig(ConfigFor("http://lab:pw-7c1e@bad host"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("pw-7c1e")));

  const std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("PUT http://lab:[redacted]@" + host + kStatusPath + " [200]: "));
  EXPECT_THAT(text + got.error().message(), ::testing::Not(HasSubstr("pw-7c1e")));
}

TEST_F(CommandCenterTest, ARedirectLoopFails) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetControl({{"mode", "redirect"}, {"location", fake.URL() + kConfigPath}});
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("Get \""));
  // The first request and ten redirects.
  EXPECT_EQ(fake.Requests().size(), 11u);
}

TEST_F(CommandCenterTest, ARedirectToAnotherSchemeThanHTTPIsRefused) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetControl({{"mode", "redirect"}, {"location", "file:///etc/hostname"}});
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(CommandCenterTest, TheKeyDoesNotFollowARedirectToAnotherHost) {
  auto& target = StartFake({.host = "127.0.0.2", .api_key = std::nullopt});
  auto& origin = StartFake();
  ASSERT_TRUE(target.ok() && origin.ok());
  target.SetConfig(R"({"name":"from-target"})");
  origin.SetControl(
      {{"mode", "redirect"}, {"status", 307}, {"location", target.URL() + kConfigPath}});
  HttpCommandCenter cc;

  auto got = cc.LoadConnectorConfig(ConfigFor(origin.URL()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "from-target");

  auto at_origin = origin.Requests();
  auto at_target = target.Requests();
  ASSERT_EQ(at_origin.size(), 1u);
  ASSERT_EQ(at_target.size(), 1u);
  EXPECT_EQ(Header(at_origin[0], "Authorization"), kKey);
  EXPECT_EQ(Header(at_target[0], "Authorization"), std::nullopt);
}

TEST_F(CommandCenterTest, AConfigurationOfSeveralMegabytesIsRead) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  const std::string big(6 << 20, 'n');
  fake.SetConfig(R"({"display_name":")" + big + R"("})");
  HttpCommandCenter cc;
  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DisplayName.size(), big.size());
}

TEST_F(CommandCenterTest, AnAnswerOverTheCapIsRefused) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  const std::size_t cap = HttpClientLimits{}.max_body;
  fake.SetControl({{"mode", "big"}, {"size", cap + 1}});
  HttpCommandCenter cc;

  auto got = cc.LoadConnectorConfig(ConfigFor(fake.URL()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "response body exceeds " + std::to_string(cap) + " bytes");

  // The answer arrived, so the report is logged although its body was refused.
  auto sent = cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "response body exceeds " + std::to_string(cap) + " bytes");
  EXPECT_EQ(LogLinesWith("PUT " + fake.URL() + kStatusPath + " [200]: ").size(), 1u);

  // Exactly at the cap is still fine for a status report, whose answer is not decoded.
  fake.SetControl({{"mode", "big"}, {"size", cap}});
  EXPECT_TRUE(cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt));
}

TEST_F(CommandCenterTest, PlainHTTPGoesThroughTheProxyInHTTP_PROXY) {
  auto& proxy = StartFake({.api_key = std::nullopt});
  ASSERT_TRUE(proxy.ok());
  proxy.SetConfig(R"({"name":"via-proxy"})");
  ScopedEnv upper("HTTP_PROXY", proxy.URL().c_str());
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv no_upper("NO_PROXY", nullptr);
  ScopedEnv no_lower("no_proxy", nullptr);
  HttpCommandCenter cc;

  // Nothing listens at the target itself; only the proxy can answer.
  const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto got = cc.LoadConnectorConfig(ConfigFor(target));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "via-proxy");
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], target + kConfigPath);
}

TEST_F(CommandCenterTest, ConnectionsAreReused) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  HttpCommandCenter cc;
  ASSERT_TRUE(cc.LoadConnectorConfig(ConfigFor(fake.URL())));
  ASSERT_TRUE(cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt));
  ASSERT_TRUE(cc.LoadConnectorConfig(ConfigFor(fake.URL())));
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["client"], requests[1]["client"]);
  EXPECT_EQ(requests[1]["client"], requests[2]["client"]);
}

TEST_F(CommandCenterTest, TwoTasksShareTheClient) {
  auto& fake = StartFake();
  ASSERT_TRUE(fake.ok());
  fake.SetConfig(kSomeConfig);
  HttpCommandCenter cc;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::thread poll([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!cc.LoadConnectorConfig(ConfigFor(fake.URL()))) ++failures;
    }
  });
  std::thread report([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!cc.ReportStatus(ConfigFor(fake.URL()), "1.3.0", SomeHost(), std::nullopt)) ++failures;
    }
  });
  poll.join();
  report.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.Requests().size(), 2u * kRounds);
}

}  // namespace
}  // namespace zorlin::connector
