/*
 * Tests the tunnel provider against one process-wide temporary directory, whose fake ip, sysctl
 * and iptables programs come first on PATH, answer each call as numbered rule files say, and log
 * every call. HostCommands writes those rules and reads back the call log and hit counters. FakeWg
 * scripts the WireGuard control client's device lists and records each configuration sent, and
 * FakeUserspaceBackend counts userspace device creations and closes. The ProviderTest fixture
 * builds a provider whose interface addresses, name lookups, DNS proxy replacement and tier pings
 * are closures over test state; tests then compare exact command lines, error texts and log
 * output. The concurrency tests hold one operation at a Gate inside a hook and check what another
 * thread can do meanwhile.
 */
#include "tunnel/provider.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "tunnel/native_backend.h"
#include "tunnel/provider_impl.h"
#include "tunnel/wgctrl.h"
#include "util/proc.h"

namespace zorlin::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servicetunnel::AccessTier;
using servicetunnel::SatelliteTunnelConfig;
using testing::Eventually;
using testing::LogCapture;

// ---------------------------------------------------------------------------------------------
// Stand-in host commands: ip, sysctl and iptables first on PATH for the whole test program. PATH
// and the state directory are set here, before main, while no other thread can read the
// environment.

class HostCommands {
public:
  // Builds the shared layout: bin holds one copy of the fake-hostcmd program under each tool name,
  // rules and hits hold the per-test scripting, and FAKE_HOST_STATE tells the copies where that
  // root is. Because bin comes first on PATH, both util::LookPath in Make and the provider's own
  // command runs resolve to these copies instead of the host's tools.
  HostCommands() {
    char tmpl[] = "/tmp/provider-test-XXXXXX";
    // No test framework exists yet to report a failure this early, so without a private directory
    // the whole program stops.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "rules");
    fs::create_directories(root_ / "hits");
    for (const char* tool : {"ip", "sysctl", "iptables", "iptables-restore"}) {
      // fs::copy_file throws if the target already exists; mkdtemp has just made an empty root, so
      // the four copies cannot collide.
      fs::copy_file(fs::path(ZORLIN_TEST_DATA) / "fake-hostcmd", root_ / "bin" / tool);
    }
    const char* path = ::getenv("PATH");
    // Example: with PATH=/usr/bin the result is <root>/bin:/usr/bin, and with PATH unset it is
    // <root>/bin:/usr/bin:/bin, so other programs still resolve after the fakes.
    const std::string joined = (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", joined.c_str(), 1);
    ::setenv("FAKE_HOST_STATE", root_.c_str(), 1);
    // glibc fills in its zone names on first use under a lock ThreadSanitizer cannot see; done
    // here, before the log threads exist, their first timestamps do not look like a race.
    ::tzset();
    // Only the side effect of this first localtime_r call matters; the broken-down time is
    // discarded.
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
  }
  // The error_code overload keeps a failed removal from throwing while static objects are
  // destroyed at exit.
  ~HostCommands() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }

  // Returns the host to a blank script: no call log, no rules, no hit counters, and rule numbering
  // back at 000, so Hits(0) always means the first rule added after the reset. Tests also call it
  // partway through to forget commands they do not want to compare.
  void Reset() {
    fs::remove(root_ / "calls");
    for (const char* d : {"rules", "hits"}) {
      fs::remove_all(root_ / d);
      fs::create_directories(root_ / d);
    }
    rules_ = 0;
  }

  // The first rule that fits a call decides its answer; a call that no rule fits succeeds
  // silently. `skip` lets that many fitting calls pass before the rule applies.
  void Rule(const std::string& tool, const std::string& pattern, int exit_status,
            const std::string& output = "", int skip = 0) {
    // The number is written as decimal text, so a numeric status and the word hang share one file
    // format.
    Rule(tool, pattern, std::to_string(exit_status), output, skip);
  }
  // A call that fits never ends by itself.
  void HangingRule(const std::string& tool, const std::string& pattern) {
    // Stores the word hang where an exit status would go; only the provider's deadline or
    // StopApplying can then end such a call.
    Rule(tool, pattern, std::string("hang"));
  }
  void Rule(const std::string& tool, const std::string& pattern, const std::string& exit_status,
            const std::string& output = "", int skip = 0) {
    char name[16];
    // Names are three digits, zero-padded, so the rule files sort in the order they were added:
    // 009 before 010, which 9 and 10 would not do.
    std::snprintf(name, sizeof name, "%03d", rules_++);
    // Layout: tool, pattern, exit status and skip count on one line each, then the output with no
    // terminator, so the output may span several lines or be empty.
    std::ofstream(root_ / "rules" / name)
        << tool << '\n' << pattern << '\n' << exit_status << '\n' << skip << '\n' << output;
  }

  // How many calls the rule added `index`-th has seen; a stand-in counts its hit after recording
  // its call, so a call is wholly answered only once its hit is counted.
  int Hits(int index) const {
    // The same zero-padded name that Rule gives, so index 0 is the first rule added since the last
    // Reset.
    char name[16];
    std::snprintf(name, sizeof name, "%03d", index);
    int hits = 0;
    // A rule never hit has no hits file; the read then fails and hits stays 0.
    std::ifstream(root_ / "hits" / name) >> hits;
    return hits;
  }

  // Every call so far, each as its tool and words joined by blanks.
  std::vector<std::string> Calls() const {
    // Log format as parsed below: every word ends with a NUL byte and every call ends with a line
    // feed, so ip NUL link NUL del NUL wg1 NUL LF reads back as ip link del wg1.
    std::ifstream in(root_ / "calls", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> calls;
    std::string current;
    std::size_t at = 0;
    while (at < data.size()) {
      // A line feed counts as the end of a call only where a word would start; a line feed inside
      // a word, as in recorded standard input, is kept by the NUL search below.
      if (data[at] == '\n') {
        calls.push_back(current);
        current.clear();
        ++at;
        continue;
      }
      const std::size_t nul = data.find('\0', at);
      // A last word with no NUL yet is still being written; the parse stops there, and that
      // unfinished call, like any call without its line feed, is left out.
      if (nul == std::string::npos) break;
      // Words are joined by a single blank with none before the first, which is the exact form the
      // expected command strings use.
      if (!current.empty()) current += ' ';
      current += data.substr(at, nul - at);
      at = nul + 1;
    }
    return calls;
  }

private:
  fs::path root_;
  int rules_ = 0;
};

// A function-local static, built on its first call; the kHostReady initializer below makes that
// first call happen during static initialization, and every test then shares the one directory.
HostCommands& Host() {
  static HostCommands host;
  return host;
}
// Before main: the environment is changed while the program has one thread only.
[[maybe_unused]] const bool kHostReady = (Host(), true);

// ---------------------------------------------------------------------------------------------
// A gate that a stand-in blocks on until the test opens it; the test can poll whether something
// is waiting at it.

class Gate {
public:
  // The waiting count is raised before blocking and never lowered, so Waiting() >= 1 tells the
  // test that a thread has reached the gate, not that one is still there.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
  }
  // Once open, the gate stays open: every thread already waiting is released and any later Pass
  // returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The control client: a scripted device list, and the configurations it was given.

class FakeWg final : public WgControl {
public:
  // Counts every call, failing ones too, so a test can tell how often the provider closed the
  // client whatever the result.
  util::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes;
    if (closeError) return util::Fail(*closeError);
    return {};
  }
  // Lists are taken from the front while more than one remains, and the last is repeated. Example:
  // after SetDevices({{}, {wg1}}) the first call sees no device and every later call sees wg1,
  // which is how the creation tests make a device appear after ip link add.
  util::Result<std::vector<tunnel::Device>> Devices() override {
    std::lock_guard lock(mu_);
    ++devicesCalls;
    if (devicesError) return util::Fail(*devicesError);
    if (answers.size() > 1) {
      auto front = answers.front();
      answers.erase(answers.begin());
      return front;
    }
    // With no lists set, the answer is an empty device list, not an error.
    return answers.empty() ? std::vector<tunnel::Device>{} : answers.front();
  }
  // Looks the name up in the last list only and takes nothing away, so Device always sees the
  // final state however many lists Devices has already used; a name not there gives the no such
  // device error the Status tests expect.
  util::Result<tunnel::Device> Device(std::string_view name) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++deviceCalls;
      hook = onDevice;
    }
    // Hooks run after the lock is released, so a hook that blocks at a Gate does not stop the test
    // from polling DeviceCalls or ConfigureCount meanwhile.
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (!answers.empty()) {
      for (const auto& d : answers.back()) {
        if (d.name == name) return d;
      }
    }
    return util::Errorf("get wireguard device %s: no such device", std::string(name));
  }
  util::Status ConfigureDevice(std::string_view name, const DeviceConfig& config) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // The attempt is recorded before the hook and before the error check, so configured also
      // counts calls that then fail; the DeviceRefuses case expects one such call.
      configured.emplace_back(std::string(name), config);
      hook = onConfigure;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (configureError) return util::Fail(*configureError);
    return {};
  }

  // Lists answered in turn by Devices; the last one stays.
  void SetDevices(std::vector<std::vector<tunnel::Device>> lists) {
    std::lock_guard lock(mu_);
    answers = std::move(lists);
  }
  std::size_t ConfigureCount() {
    std::lock_guard lock(mu_);
    return configured.size();
  }
  int DeviceCalls() {
    std::lock_guard lock(mu_);
    return deviceCalls;
  }

  // The fields are public: tests set errors, hooks and lists and read counters directly, while the
  // member functions take mu_ for the reads the tests poll while a provider thread runs.
  std::mutex mu_;
  std::vector<std::vector<tunnel::Device>> answers;
  std::optional<std::string> devicesError;
  std::optional<std::string> configureError;
  std::optional<std::string> closeError;
  std::function<void()> onConfigure;
  std::function<void()> onDevice;
  std::vector<std::pair<std::string, DeviceConfig>> configured;
  int closes = 0;
  int devicesCalls = 0;
  int deviceCalls = 0;
};

// A device with only its name set, with no key and no peers.
tunnel::Device NamedDevice(const std::string& name) {
  tunnel::Device d;
  d.name = name;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Userspace device stand-ins.

struct USWGJournal {
  // Shared by every backend the fixture's factory makes, so the counts outlive the backend itself
  // and the test can read them after the provider has been used.
  std::mutex mu;
  int creates = 0;
  int closes = 0;
};

// A userspace backend whose device is only a flag: it answers Close as the real one does.
class FakeUserspaceBackend final : public DeviceBackend {
public:
  // Delete and List go through the given BackendHost, so they run the ip tool as the kernel path
  // does; only the device itself is a pair of flags.
  FakeUserspaceBackend(BackendHost host, std::shared_ptr<USWGJournal> j)
      : host_(std::move(host)), j_(std::move(j)) {}
  bool Userspace() const override { return true; }
  // Each Create counts once, keeps the requested name and clears closed_, so a device created
  // again can be closed again.
  util::Status Create(const DeviceRequest& request, std::string& actual_name) override {
    std::lock_guard lock(j_->mu);
    ++j_->creates;
    actual_name = request.name;
    held_ = true;
    closed_ = false;
    return {};
  }
  util::Status Delete(const std::string& name) override {
    return host_.runIp({"link", "del", name}).status;
  }
  util::Result<std::vector<std::string>> List() override { return host_.listDevices(); }
  bool HoldsDevice() const override { return held_; }
  // Three answers, in order: nothing held before any Create, the device on the first close after
  // it, and already closed on every close after that. The second provider Close in the userspace
  // test gets kAlreadyClosed, which is why it adds no close and no log line.
  Closed Close() override {
    if (!held_) return Closed::kNothingHeld;
    if (closed_) return Closed::kAlreadyClosed;
    std::lock_guard lock(j_->mu);
    ++j_->closes;
    closed_ = true;
    return Closed::kDevice;
  }

private:
  const BackendHost host_;
  std::shared_ptr<USWGJournal> j_;
  bool held_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------

Key FixedKey(std::uint8_t fill) {
  // Every byte is set to fill: 7 is the connector's key, 1 and 2 are the two tiers' keys, and 8
  // gives a public key that matches neither.
  Key::Bytes bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// Derives the public key from a private one and formats it as key text; the derived key is
// dereferenced without a check.
std::string PublicText(const Key& k) { return KeyText(*PublicKeyOf(k)); }

// Every id-derived field follows from id: Tier("at-1", ...) gives peer id stp-at-1 and name tier
// at-1, and the tier's public key is derived from FixedKey(key).
AccessTier Tier(const std::string& id, std::uint8_t key, const std::string& endpoint,
                const std::string& allowed) {
  return AccessTier{.SatelliteTunnelPeerID = "stp-" + id,
                    .AccessTierID = id,
                    .WireguardPublicKey = PublicText(FixedKey(key)),
                    .Endpoint = endpoint,
                    .AllowedIPs = allowed,
                    .AccessTierName = "tier " + id};
}

std::shared_ptr<SatelliteTunnelConfig> GoodConfig() {
  auto c = std::make_shared<SatelliteTunnelConfig>();
  c->ID = "cfg-1";
  c->Name = "connector-1";
  c->TunnelIPAddress = "100.64.9.1";
  c->Keepalive = 25;
  c->WireguardPrivateKey = KeyText(FixedKey(7));
  c->WireguardPublicKey = PublicText(FixedKey(7));
  c->CIDRs = std::vector<std::string>{};
  c->AccessTiers = std::vector<AccessTier>{
      Tier("at-1", 1, "192.0.2.10:51820", "10.1.0.0/24"),
      Tier("at-2", 2, "tier.example:51821", "10.2.0.77/24"),
  };
  return c;
}

// Expected text of one command on the connector's prerouting chain: Nat("-A", "-j X") gives
// iptables -w -t nat -A ZORLIN_CONNECTOR_PRE -j X.
std::string Nat(const std::string& op, const std::string& rest) {
  return "iptables -w -t nat " + op + " ZORLIN_CONNECTOR_PRE " + rest;
}

// The eight commands an apply without CIDRs runs after its address step: for each of the four
// rules, a delete and then an append, so applying the same configuration twice repeats exactly
// these eight commands.
std::vector<std::string> NatCommands(const std::string& tunnel_ip) {
  const std::vector<std::string> rules = {
      "-d " + tunnel_ip + " -i wg1 -j ACCEPT",
      "-d 0.0.0.0/1.0.0.0 -i wg1 -j NETMAP --to 10.0.0.0/8",
      "-d 1.16.0.0/1.240.0.0 -i wg1 -j NETMAP --to 172.16.0.0/12",
      "-d 1.168.0.0/1.255.0.0 -i wg1 -j NETMAP --to 192.168.0.0/16",
  };
  std::vector<std::string> out;
  for (const auto& r : rules) {
    out.push_back(Nat("-D", r));
    out.push_back(Nat("-A", r));
  }
  return out;
}

// Each test gets a fresh fixture object, so uswg_, withUSWG_ and interfaceAddresses_ start over,
// while the host directory is shared and reset in SetUp.
class ProviderTest : public ::testing::Test {
protected:
  // New state objects for every test: closures built from an earlier test's Options keep their own
  // copies and cannot add to this test's counts.
  void SetUp() override {
    Host().Reset();
    dnsState_ = std::make_shared<DnsState>();
    pings_ = std::make_shared<PingState>();
  }

  // Filled by the replaceDnsProxy closure: starts and stops count proxies begun and cancelled,
  // addresses records every tunnel address asked for, empty ones included, and failure, when set,
  // makes each replacement fail.
  struct DnsState {
    std::mutex mu;
    int starts = 0;
    int stops = 0;
    std::vector<std::optional<std::string>> addresses;
    std::optional<std::string> failure;
  };
  // Filled by the pingTier closure: pinged lists tier ids in the order the pings started, gate
  // holds each ping until it is opened, and during runs inside every ping.
  struct PingState {
    std::mutex mu;
    std::vector<std::string> pinged;
    std::shared_ptr<Gate> gate;
    std::function<void()> during;  // runs inside each ping
  };

  // Options whose host-facing hooks are answered by the test. The interface address list is read
  // from interfaceAddresses_ through this at call time, so a test may change it after Make; only
  // wg1 exists.
  ProviderOptions Options() {
    ProviderOptions o;
    o.createdDeviceWait = 20ms;
    o.host.interfaceAddresses =
        [this](const std::string& name) -> util::Result<std::vector<std::string>> {
      if (name != "wg1") return util::Errorf("interface %s: No such device", name);
      return interfaceAddresses_;
    };
    // Only two names resolve, and tier.example lists its IPv6 address first, so the tests see
    // which address family the resolver picks.
    o.host.lookupHost = [](const std::string& host) -> util::Result<std::vector<std::string>> {
      if (host == "tier.example") return std::vector<std::string>{"2001:db8::5", "192.0.2.20"};
      if (host == "v6only.example") return std::vector<std::string>{"2001:db8::6"};
      return util::Errorf("lookup %s: Name or service not known", host);
    };
    auto dns = dnsState_;
    // Replaces the running proxy. A missing address fails as an empty config, and a set failure
    // fails before anything is stopped. Otherwise the current proxy is stopped, a start is
    // counted, and a new proxy is returned whose cancel counts one stop.
    o.replaceDnsProxy = [dns](const std::optional<std::string>& tunnel_ip,
                              dnsproxy::RunningProxy& current)
        -> util::Result<dnsproxy::RunningProxy> {
      std::unique_lock lock(dns->mu);
      dns->addresses.push_back(tunnel_ip);
      if (!tunnel_ip) return util::Fail("empty connector config");
      if (dns->failure) return util::Fail(*dns->failure);
      // The lock is dropped around Stop because stopping the current proxy can run its cancel,
      // which takes dns->mu itself and would deadlock on the non-recursive mutex.
      lock.unlock();
      current.Stop();
      lock.lock();
      ++dns->starts;
      dnsproxy::RunningProxy next;
      next.dnsProxy = std::make_shared<dnsproxy::DnsProxy>(
          dnsproxy::Client{}, dnsproxy::WithCancel().first, *tunnel_ip + ":53", "192.0.2.53:53");
      next.dnsProxyCancel = [dns] {
        std::lock_guard l(dns->mu);
        ++dns->stops;
      };
      return next;
    };
    auto pings = pings_;
    // Records the tier and copies the hooks under the lock, then runs them after releasing it, so
    // concurrent pings never wait on one another here; the concurrency test depends on that.
    o.pingTier = [pings](const AccessTier& tier) {
      std::shared_ptr<Gate> gate;
      std::function<void()> during;
      {
        std::lock_guard lock(pings->mu);
        pings->pinged.push_back(tier.AccessTierID);
        gate = pings->gate;
        during = pings->during;
      }
      if (during) during();
      if (gate) gate->Pass();
    };
    auto journal = uswg_;
    // Only a test that sets withUSWG_ before Make gets a userspace backend; without one, user mode
    // cannot create a device.
    if (withUSWG_) {
      o.userspaceBackend = [journal](BackendHost host) {
        return std::make_unique<FakeUserspaceBackend>(std::move(host), journal);
      };
    }
    return o;
  }

  void Make() { Make(Options()); }
  // wg_ keeps a raw pointer to the client before the provider takes ownership, and it stays valid
  // as long as p_ does. The iptables path comes from PATH, so it is the fake's copy under
  // <root>/bin.
  void Make(ProviderOptions options) {
    auto fake = std::make_unique<FakeWg>();
    wg_ = fake.get();
    auto iptables = util::LookPath("iptables");
    // An ASSERT in a helper returns only from the helper, leaving p_ unset for the rest of the
    // test.
    ASSERT_TRUE(iptables) << iptables.error().message();
    p_ = std::make_unique<provider>(std::make_unique<ipt::IPTBL>(*iptables), std::move(fake),
                                    std::move(options));
  }

  // CreateWg against an existing wg1, leaving the command log empty.
  void Ready() {
    // One list holding wg1, so CreateWg confirms the device instead of adding it; the Reset then
    // drops the sysctl call and any rules, so the test compares only its own commands.
    wg_->SetDevices({{NamedDevice("wg1")}});
    ASSERT_TRUE(p_->CreateWg(1));
    Host().Reset();
  }

  int DnsStarts() {
    std::lock_guard lock(dnsState_->mu);
    return dnsState_->starts;
  }
  int DnsStops() {
    std::lock_guard lock(dnsState_->mu);
    return dnsState_->stops;
  }

  std::vector<std::string> interfaceAddresses_;
  std::shared_ptr<DnsState> dnsState_;
  std::shared_ptr<PingState> pings_;
  std::shared_ptr<USWGJournal> uswg_ = std::make_shared<USWGJournal>();
  bool withUSWG_ = false;
  FakeWg* wg_ = nullptr;
  std::unique_ptr<provider> p_;
};

bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Construction and the small operations.

TEST_F(ProviderTest, NewProviderWithoutIptablesFailsSilently) {
  // No iptables binary of that name exists, so the lookup fails before the client is opened, and
  // nothing is logged.
  LogCapture logs;
  ProviderOptions o = Options();
  o.iptablesName = "zorlin-no-such-iptables";
  bool opened = false;
  o.openClient = [&opened]() -> util::Result<std::unique_ptr<WgControl>> {
    opened = true;
    return std::unique_ptr<WgControl>(std::make_unique<FakeWg>());
  };
  auto made = NewProvider(std::move(o));
  ASSERT_FALSE(made);
  EXPECT_TRUE(Has(made.error().message(), "executable file not found"));
  // The client is never opened, which shows the iptables lookup comes first.
  EXPECT_FALSE(opened);
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(ProviderTest, NewProviderLogsClientFailure) {
  LogCapture logs;
  ProviderOptions o = Options();
  // The client's error is returned unchanged and also logged once, with a prefix.
  o.openClient = []() -> util::Result<std::unique_ptr<WgControl>> {
    return util::Fail("netlink: permission denied");
  };
  auto made = NewProvider(std::move(o));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "netlink: permission denied");
  EXPECT_EQ(LogCapture::Count(logs.Text(),
                              "failed to instantiate wireguard client: netlink: permission denied"),
            1);
}

TEST_F(ProviderTest, NewProviderStartsEmpty) {
  ProviderOptions o = Options();
  // A client with no device lists: Devices gives an empty list, and Status fails through
  // FakeWg::Device, which finds no wg1.
  o.openClient = []() -> util::Result<std::unique_ptr<WgControl>> {
    return std::unique_ptr<WgControl>(std::make_unique<FakeWg>());
  };
  auto made = NewProvider(std::move(o));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->GetConnectorConfig(), nullptr);
  EXPECT_FALSE((*made)->IsUSWGDeviceSet());
  auto devices = (*made)->Devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  auto status = (*made)->Status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(Has(status.error().message(), "no such device"));
}

TEST_F(ProviderTest, DevicesGivesNamesOrTheClientError) {
  Make();
  // Names come back in the client's order; an error from the client is passed on word for word.
  wg_->SetDevices({{NamedDevice("wg0"), NamedDevice("wg1")}});
  auto devices = p_->Devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Name, "wg0");
  EXPECT_EQ((*devices)[1].Name, "wg1");
  wg_->devicesError = "list wireguard sockets in /var/run/wireguard: Permission denied";
  auto failed = p_->Devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), *wg_->devicesError);
}

TEST_F(ProviderTest, KernelCloseClosesClientEveryTime) {
  Make();
  LogCapture logs;
  // In kernel mode, Close closes the client on every call and logs each time, even when the close
  // fails: two calls give two closes and two log lines.
  EXPECT_TRUE(p_->Close());
  wg_->closeError = "wireguard client is closed";
  auto second = p_->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "wireguard client is closed");
  EXPECT_EQ(wg_->closes, 2);
  EXPECT_FALSE(p_->IsUSWGDeviceSet());
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "closed tunnel provider"), 2);
  EXPECT_EQ(LogCapture::Count(text, "closed userspace wireguard API interface and device"), 0);
}

// The teardown closes the provider and the exit step once more: the second close finds nothing
// to do and says nothing.
TEST_F(ProviderTest, UserspaceCloseKeepsDeviceSetAndMayRunTwice) {
  // Must be set before Make, because Options reads it when building the factory.
  withUSWG_ = true;
  Make();
  EXPECT_FALSE(p_->IsUserMode());
  p_->SetUserMode();
  EXPECT_TRUE(p_->IsUserMode());
  // The first Devices call sees no wg1, so the userspace backend creates it; the second sees wg1
  // and confirms it.
  wg_->SetDevices({{}, {NamedDevice("wg1")}});
  LogCapture logs;
  ASSERT_TRUE(p_->CreateWg(1));
  EXPECT_TRUE(p_->IsUSWGDeviceSet());
  // In user mode, closing the provider closes the userspace device, leaves IsUSWGDeviceSet true
  // and never closes the control client.
  EXPECT_TRUE(p_->Close());
  EXPECT_TRUE(p_->IsUSWGDeviceSet());
  EXPECT_TRUE(p_->Close());
  EXPECT_EQ(wg_->closes, 0);
  EXPECT_EQ(uswg_->creates, 1);
  EXPECT_EQ(uswg_->closes, 1);
  const std::string text = logs.Text();
  EXPECT_TRUE(Has(text, "create userspace wireguard device wg1"));
  EXPECT_EQ(LogCapture::Count(text, "closed tunnel provider"), 1);
  // No ip link add in userspace mode.
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{"sysctl -q -w net.ipv4.ip_forward=1"}));
}

// Before any device exists, userspace mode closes the control client as kernel mode does.
TEST_F(ProviderTest, UserspaceCloseWithoutDeviceClosesClient) {
  withUSWG_ = true;
  Make();
  p_->SetUserMode();
  LogCapture logs;
  // With no device held, the backend has nothing to close, so the provider closes the client: one
  // client close and no device close.
  EXPECT_TRUE(p_->Close());
  EXPECT_EQ(wg_->closes, 1);
  EXPECT_EQ(uswg_->closes, 0);
  EXPECT_EQ(LogCapture::Count(logs.Text(), "closed tunnel provider"), 1);
}

// A host command that hangs is killed at its deadline, so the main lock it runs under is free
// again and the next operation goes ahead.
struct HungCommandCase {
  // name labels the case, tool and pattern pick the command to hang, and op is the provider call
  // expected to reach that command.
  std::string name;
  std::string tool;
  std::string pattern;
  std::function<util::Status(provider&)> op;
};

class HungHostCommand : public ProviderTest,
                        public ::testing::WithParamInterface<HungCommandCase> {};

// With a 300 ms deadline the hung command is killed and its exit reads as signal: killed; the
// SetUserMode afterwards would hang the test rather than fail it if the lock were still held.
TEST_P(HungHostCommand, IsKilledAtItsDeadline) {
  const HungCommandCase& c = GetParam();
  ProviderOptions o = Options();
  o.hostCommandDeadline = 300ms;
  Make(std::move(o));
  Host().HangingRule(c.tool, c.pattern);
  LogCapture logs;
  const util::Status result = c.op(*p_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: killed");
  // Takes the main lock exclusively: it would wait for ever behind a command still running.
  p_->SetUserMode();
}

// Each case hangs the first command of its kind that op runs: sysctl is CreateWg's first command,
// FakeWg lists no devices here so CreateWg goes on to ip link add, and * up * fits ip link set dev
// wg1 up.
INSTANTIATE_TEST_SUITE_P(
    Commands, HungHostCommand,
    ::testing::Values(
        HungCommandCase{"Forwarding", "sysctl", "*", [](provider& p) { return p.CreateWg(1); }},
        HungCommandCase{"LinkAdd", "ip", "* link add *",
                        [](provider& p) { return p.CreateWg(1); }},
        HungCommandCase{"LinkDelete", "ip", "* link del *",
                        [](provider& p) { return p.DeleteWg(1); }},
        HungCommandCase{"LinkUp", "ip", "* up *", [](provider& p) { return p.Up(1); }}),
    [](const auto& param_info) { return param_info.param.name; });

// Without withUSWG_ there is no backend factory, so user mode can only fail, and the device is
// never marked set.
TEST_F(ProviderTest, UserspaceModeWithoutCreatorFailsClearly) {
  Make();
  p_->SetUserMode();
  LogCapture logs;
  auto r = p_->CreateWg(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "userspace wireguard device not available");
  const std::string text = logs.Text();
  EXPECT_TRUE(Has(text, "create userspace wireguard device wg1"));
  EXPECT_TRUE(Has(text, "failed to create wg1: userspace wireguard device not available"));
  EXPECT_FALSE(p_->IsUSWGDeviceSet());
}

// ---------------------------------------------------------------------------------------------
// CreateWg and DeleteWg.

TEST_F(ProviderTest, CreateWgConfirmsExistingDevice) {
  Make();
  // wg10 starts with wg1 but is not taken for it: only the exact name is confirmed, and no ip
  // command runs.
  wg_->SetDevices({{NamedDevice("wg10"), NamedDevice("wg1")}});
  LogCapture logs;
  ASSERT_TRUE(p_->CreateWg(1));
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{"sysctl -q -w net.ipv4.ip_forward=1"}));
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "confirmed existing device wg1"), 1);
  EXPECT_FALSE(Has(text, "created device"));
}

TEST_F(ProviderTest, CreateWgCreatesMissingDeviceThenConfirmsIt) {
  Make();
  // The first list lacks wg1, so it is added and given mtu 1380; after the 20 ms createdDeviceWait
  // from Options, the second list shows it. That makes two Devices calls, and the wait is checked
  // to be at least 20 ms.
  wg_->SetDevices({{NamedDevice("wg10")}, {NamedDevice("wg1")}});
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p_->CreateWg(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "sysctl -q -w net.ipv4.ip_forward=1",
                                "ip link add dev wg1 type wireguard",
                                "ip link set mtu 1380 dev wg1",
                            }));
  const std::string text = logs.Text();
  ASSERT_TRUE(Has(text, "created device wg1"));
  EXPECT_LT(text.find("created device wg1"), text.find("confirmed existing device wg1"));
  EXPECT_EQ(wg_->devicesCalls, 2);
}

// One row of the creation failures: arrange adjusts the client, tool and pattern with exit_status
// and skip give the failing rule, and devicesCalls is how often the device list was read.
struct CreateFailure {
  std::string name;
  std::function<void(FakeWg&)> arrange;
  std::string tool, pattern;
  int exit_status;
  int skip;
  std::string error;
  std::vector<std::string> logged;
  std::vector<std::string> commands;
  int devicesCalls;
};

class CreateWgFailure : public ProviderTest,
                        public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateWgFailure, StopsWithItsMessage) {
  const CreateFailure& c = GetParam();
  Make();
  // No device is listed, so every case that gets past the device list goes on to create wg1.
  wg_->SetDevices({{}});
  if (c.arrange) c.arrange(*wg_);
  // Every rule outputs refused plus a line feed; the returned error carries only the exit status,
  // while the log line carries the output too.
  if (!c.tool.empty()) Host().Rule(c.tool, c.pattern, c.exit_status, "refused\n", c.skip);
  LogCapture logs;
  auto r = p_->CreateWg(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
  const std::string text = logs.Text();
  for (const auto& line : c.logged) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  EXPECT_EQ(Host().Calls(), c.commands);
  EXPECT_EQ(wg_->devicesCalls, c.devicesCalls);
}

// NotListedAfterCreation traces as: sysctl, a list without wg1, a first link add let through by
// skip 1, mtu, the wait, a list still without wg1 since only {{}} is set, then a second link add
// that the rule now refuses. That gives two list reads and four commands. Forwarding fails before
// any list read, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateWgFailure,
    ::testing::Values(
        CreateFailure{"Forwarding", nullptr, "sysctl", "*", 255, 0, "exit status 255",
                      {"failed to enable ip forwarding: refused\n: exit status 255"},
                      {"sysctl -q -w net.ipv4.ip_forward=1"}, 0},
        CreateFailure{"DeviceList",
                      [](FakeWg& w) { w.devicesError = "netlink: operation not permitted"; },
                      "", "", 0, 0, "netlink: operation not permitted",
                      {"failed to retrieve wireguard devices: netlink: operation not permitted"},
                      {"sysctl -q -w net.ipv4.ip_forward=1"}, 1},
        CreateFailure{"LinkAdd", nullptr, "ip", "* link add *", 2, 0, "exit status 2",
                      {"failed to add interface wg1: refused\n", "failed to create wg1: exit status 2"},
                      {"sysctl -q -w net.ipv4.ip_forward=1", "ip link add dev wg1 type wireguard"},
                      1},
        CreateFailure{"Mtu", nullptr, "ip", "* mtu *", 1, 0, "exit status 1",
                      {"failed to set mtu for interface wg1: refused\n",
                       "failed to create wg1: exit status 1"},
                      {"sysctl -q -w net.ipv4.ip_forward=1", "ip link add dev wg1 type wireguard",
                       "ip link set mtu 1380 dev wg1"},
                      1},
        // Created, but not listed afterwards: the second creation finds the link there.
        CreateFailure{"NotListedAfterCreation", nullptr, "ip", "* link add *", 2, 1,
                      "exit status 2", {"created device wg1", "failed to create wg1: exit status 2"},
                      {"sysctl -q -w net.ipv4.ip_forward=1", "ip link add dev wg1 type wireguard",
                       "ip link set mtu 1380 dev wg1", "ip link add dev wg1 type wireguard"},
                      2}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ProviderTest, DeleteWgReturnsIpFailureSilently) {
  // With no rule the first delete succeeds; the second is refused with exit 1 and returned as the
  // bare status, with nothing logged.
  Make();
  EXPECT_TRUE(p_->DeleteWg(1));
  Host().Rule("ip", "* link del *", 1, "Cannot find device \"wg1\"\n");
  LogCapture logs;
  auto r = p_->DeleteWg(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(logs.Text(), "");
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{"ip link del wg1", "ip link del wg1"}));
}

// ---------------------------------------------------------------------------------------------
// SetConnectorConfig.

TEST_F(ProviderTest, SetConnectorConfigAppliesKeysPeersAddressAndNatRules) {
  Make();
  // Ready leaves wg1 listed and the call log empty, so every command compared below comes from the
  // apply.
  Ready();
  // Only a link-local IPv6 address is present, so the tunnel address is missing and must be added.
  interfaceAddresses_ = {"fe80::1/64"};
  auto config = GoodConfig();
  // An empty public key is derived from the private one instead of being checked against it.
  config->WireguardPublicKey.clear();
  LogCapture logs;
  ASSERT_TRUE(p_->SetConnectorConfig(config));

  // The active configuration carries the derived key; the caller's record is left as sent.
  auto completed = *config;
  // completed starts as a copy of the caller's record; with the derived key set, it is what the
  // stored config must equal.
  completed.WireguardPublicKey = PublicText(FixedKey(7));
  ASSERT_NE(p_->GetConnectorConfig(), nullptr);
  EXPECT_EQ(*p_->GetConnectorConfig(), completed);
  EXPECT_EQ(config->WireguardPublicKey, "");

  // Exactly one device configuration, carrying key 7, no listen port or firewall mark, and
  // replace_peers, so peers from an earlier configuration are dropped.
  ASSERT_EQ(wg_->configured.size(), 1u);
  const auto& [name, sent] = wg_->configured[0];
  EXPECT_EQ(name, "wg1");
  EXPECT_EQ(sent.private_key, FixedKey(7));
  EXPECT_FALSE(sent.listen_port);
  EXPECT_FALSE(sent.fwmark);
  EXPECT_TRUE(sent.replace_peers);
  ASSERT_EQ(sent.peers.size(), 2u);
  EXPECT_EQ(KeyText(sent.peers[0].public_key), PublicText(FixedKey(1)));
  EXPECT_EQ(EndpointText(sent.peers[0].endpoint), "192.0.2.10:51820");
  // The name resolves to an IPv6 address first; the first IPv4 one is taken.
  EXPECT_EQ(EndpointText(sent.peers[1].endpoint), "192.0.2.20:51821");
  for (const auto& peer : sent.peers) {
    EXPECT_FALSE(peer.remove);
    EXPECT_FALSE(peer.update_only);
    EXPECT_FALSE(peer.preshared_key);
    EXPECT_EQ(peer.persistent_keepalive, std::chrono::seconds(25));
    EXPECT_TRUE(peer.replace_allowed_ips);
  }
  EXPECT_EQ(AllowedIPsText(sent.peers[0].allowed_ips), "10.1.0.0/24");
  EXPECT_EQ(AllowedIPsText(sent.peers[1].allowed_ips), "10.2.0.0/24");

  // The address is added with /32 appended, then the eight NAT commands run; the DNS proxy is
  // started once, on the bare tunnel address.
  std::vector<std::string> expected = {"ip address add 100.64.9.1/32 dev wg1"};
  for (auto& c : NatCommands("100.64.9.1")) expected.push_back(c);
  EXPECT_EQ(Host().Calls(), expected);
  EXPECT_EQ(DnsStarts(), 1);
  EXPECT_EQ(dnsState_->addresses.back(), std::optional<std::string>("100.64.9.1"));

  const std::string text = logs.Text();
  EXPECT_TRUE(Has(text, "device wg1 has address fe80::1/64"));
  EXPECT_TRUE(Has(text, "adding iptables nat rules: connector config does not have a CIDR"));
  // Only the activation line is searched: it must hold the public key and the redaction marker,
  // and the private key's text must not appear in it.
  const auto activated = text.find("activated connector config: {");
  ASSERT_NE(activated, std::string::npos);
  const std::string line = text.substr(activated, text.find('\n', activated) - activated);
  EXPECT_TRUE(Has(line, "\"wireguard_public_key\":\"" + PublicText(FixedKey(7)) + "\""));
  EXPECT_TRUE(Has(line, "[redacted]"));
  EXPECT_FALSE(Has(line, KeyText(FixedKey(7))));
}

TEST_F(ProviderTest, SetConnectorConfigWithCidrsAddsNoNatRules) {
  Make();
  Ready();
  // The tunnel address is already on wg1 with its /32, so no ip address add runs, and the CIDRs
  // mean no NAT either, which leaves the host untouched.
  interfaceAddresses_ = {"100.64.9.1/32"};
  auto config = GoodConfig();
  config->CIDRs = std::vector<std::string>{"192.168.50.0/24"};
  config->AccessTiers = std::vector<AccessTier>{};
  LogCapture logs;
  ASSERT_TRUE(p_->SetConnectorConfig(config));
  // The address is there already, so no command at all.
  EXPECT_EQ(Host().Calls(), std::vector<std::string>{});
  ASSERT_EQ(wg_->configured.size(), 1u);
  // Even with no tiers the peer list is replaced, so an empty list clears every peer.
  EXPECT_TRUE(wg_->configured[0].second.replace_peers);
  EXPECT_TRUE(wg_->configured[0].second.peers.empty());
  const std::string text = logs.Text();
  EXPECT_TRUE(Has(text, "not adding iptables nat rules: connector config has a CIDR"));
  EXPECT_TRUE(Has(text, "device wg1 already has address 100.64.9.1/32"));
}

TEST_F(ProviderTest, SetConnectorConfigTwiceDeletesBeforeEachAppend) {
  Make();
  Ready();
  // Each apply runs the same nine commands, so the log below holds that sequence twice and each
  // append is preceded by its delete.
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  std::vector<std::string> once = {"ip address add 100.64.9.1/32 dev wg1"};
  for (auto& c : NatCommands("100.64.9.1")) once.push_back(c);
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(Host().Calls(), twice);
  // The second proxy replaces the first.
  EXPECT_EQ(DnsStarts(), 2);
  EXPECT_EQ(DnsStops(), 1);
}

TEST_F(ProviderTest, NullConfigFailsWithoutWaitingForTheLock) {
  Make();
  // The test holds the main lock itself; a null config must be refused without taking the lock.
  p_->Lock();
  std::atomic<bool> done = false;
  util::Status result;
  std::thread t([&] {
    result = p_->SetConnectorConfig(nullptr);
    done = true;
  });
  // Unlock comes before join whether or not the thread finished, so a provider that did wait fails
  // the check instead of hanging the test.
  const bool finished = Eventually([&] { return done.load(); });
  p_->Unlock();
  t.join();
  EXPECT_TRUE(finished);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "empty connector config");
}

TEST_F(ProviderTest, AddressGetsPrefixOnlyWhenMissing) {
  Make();
  Ready();
  auto config = GoodConfig();
  config->TunnelIPAddress = "100.64.9.1/32";
  config->CIDRs = std::vector<std::string>{"10.0.0.0/8"};
  interfaceAddresses_ = {"100.64.9.2/32", "fe80::1/64"};
  LogCapture logs;
  ASSERT_TRUE(p_->SetConnectorConfig(config));
  EXPECT_EQ(Host().Calls(), std::vector<std::string>{"ip address add 100.64.9.1/32 dev wg1"});
  const std::string text = logs.Text();
  ASSERT_TRUE(Has(text, "device wg1 has address 100.64.9.2/32"));
  // Existing addresses are logged in the order the interface reports them.
  EXPECT_LT(text.find("device wg1 has address 100.64.9.2/32"),
            text.find("device wg1 has address fe80::1/64"));
}

// One row of the apply failures: change edits the new config, arrange sets up the failure,
// configured is the expected number of device configurations tried, and commands is the expected
// host calls.
struct ApplyFailure {
  std::string name;
  std::function<void(SatelliteTunnelConfig&)> change;
  std::function<void(ProviderTest&, FakeWg&)> arrange;
  std::string error;         // exact
  std::string errorContains;  // or a part of it, for the texts of other components
  std::vector<std::string> logged;
  std::size_t configured;  // ConfigureDevice calls
  std::vector<std::string> commands;
};

class SetConnectorConfigFailure : public ProviderTest,
                                  public ::testing::WithParamInterface<ApplyFailure> {
public:
  void SetInterfaceAddresses(std::vector<std::string> a) { interfaceAddresses_ = std::move(a); }
};

TEST_P(SetConnectorConfigFailure, StopsAndKeepsThePreviousConfig) {
  const ApplyFailure& c = GetParam();
  Make();
  Ready();
  // An earlier configuration, active and with its device configured.
  auto previous = GoodConfig();
  // With CIDRs and its address already present, the previous apply runs no host command; only its
  // DNS start counts, which is the 1 checked below.
  previous->CIDRs = std::vector<std::string>{"10.9.0.0/16"};
  interfaceAddresses_ = {"100.64.9.1/32"};
  ASSERT_TRUE(p_->SetConnectorConfig(previous));
  wg_->configured.clear();
  Host().Reset();
  // With no address on wg1 the new apply must run ip address add, the first command most of the
  // failing cases expect.
  interfaceAddresses_.clear();

  auto config = GoodConfig();
  config->ID = "cfg-2";
  c.change(*config);
  if (c.arrange) c.arrange(*this, *wg_);
  LogCapture logs;
  auto r = p_->SetConnectorConfig(config);
  ASSERT_FALSE(r);
  if (!c.error.empty()) {
    EXPECT_EQ(r.error().message(), c.error);
  } else {
    EXPECT_TRUE(Has(r.error().message(), c.errorContains)) << r.error().message();
  }
  // Pointer identity: the active config is still the very object applied first.
  EXPECT_EQ(p_->GetConnectorConfig(), previous);
  EXPECT_EQ(wg_->configured.size(), c.configured);
  EXPECT_EQ(Host().Calls(), c.commands);
  EXPECT_EQ(DnsStarts(), 1);
  const std::string text = logs.Text();
  for (const auto& line : c.logged) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  EXPECT_FALSE(Has(text, "activated connector config"));
}

// The host calls of an apply whose n-th NAT append fails: the address add and the first n
// delete-and-append pairs. Example: NatUpTo(2) is the add, -D and -A of the accept rule, then -D
// and -A of the second rule, five commands in all, the last being the refused append.
std::vector<std::string> NatUpTo(int appended) {
  std::vector<std::string> all = NatCommands("100.64.9.1");
  all.resize(2 * appended);
  std::vector<std::string> out = {"ip address add 100.64.9.1/32 dev wg1"};
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

// Key, endpoint and allowed-IP failures stop before the device is touched, with configured 0 and
// no command. From DeviceRefuses on, ConfigureDevice has been called once; EmptyTunnelAddress
// fails after it but before any host command. AcceptRule's pattern fits every append on the
// prerouting chain, so the very first append fails.
INSTANTIATE_TEST_SUITE_P(
    Table, SetConnectorConfigFailure,
    ::testing::Values(
        ApplyFailure{"PrivateKeyNotBase64",
                     [](SatelliteTunnelConfig& c) { c.WireguardPrivateKey = "not a key"; },
                     nullptr, "", "invalid wireguard key", {}, 0, {}},
        ApplyFailure{"PrivateKeyShort",
                     [](SatelliteTunnelConfig& c) { c.WireguardPrivateKey = "AAAA"; }, nullptr,
                     "", "invalid wireguard key", {}, 0, {}},
        ApplyFailure{"KeysDoNotMatch",
                     [](SatelliteTunnelConfig& c) { c.WireguardPublicKey = PublicText(FixedKey(8)); },
                     nullptr, "public and private wireguard keys do not match", "", {}, 0, {}},
        ApplyFailure{"TierKey",
                     [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].WireguardPublicKey = "x"; },
                     nullptr, "", "invalid wireguard key", {}, 0, {}},
        ApplyFailure{"UnresolvableEndpoint",
                     [](SatelliteTunnelConfig& c) {
                       (*c.AccessTiers)[1].Endpoint = "nowhere.example:51820";
                     },
                     nullptr, "lookup nowhere.example: Name or service not known", "", {}, 0, {}},
        ApplyFailure{"EndpointWithoutPort",
                     [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].Endpoint = "192.0.2.10"; },
                     nullptr, "address 192.0.2.10: missing port in address", "", {}, 0, {}},
        ApplyFailure{"AllowedIPsNotANetwork",
                     [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].AllowedIPs = "10.1.0.1"; },
                     nullptr, "", "invalid allowed IP \"10.1.0.1\"", {}, 0, {}},
        ApplyFailure{"AllowedIPsTwoNetworks",
                     [](SatelliteTunnelConfig& c) {
                       (*c.AccessTiers)[0].AllowedIPs = "10.1.0.0/24,10.3.0.0/24";
                     },
                     nullptr, "", "invalid allowed IP", {}, 0, {}},
        ApplyFailure{"DeviceRefuses", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg& w) {
                       w.configureError = "configure wireguard device wg1: No such device";
                     },
                     "configure wireguard device wg1: No such device", "",
                     {"failed to configure wireguard device: configure wireguard device wg1: No "
                      "such device"},
                     1, {}},
        ApplyFailure{"EmptyTunnelAddress",
                     [](SatelliteTunnelConfig& c) { c.TunnelIPAddress.clear(); }, nullptr,
                     "empty address", "", {}, 1, {}},
        ApplyFailure{"AddressCommand", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg&) {
                       Host().Rule("ip", "* address add *", 2, "RTNETLINK answers: Permission denied\n");
                     },
                     "exit status 2", "",
                     {"failed to set device wg1 to address 100.64.9.1/32: RTNETLINK answers: "
                      "Permission denied\n: exit status 2"},
                     1, {"ip address add 100.64.9.1/32 dev wg1"}},
        ApplyFailure{"AcceptRule", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg&) {
                       Host().Rule("iptables", "* -A ZORLIN_CONNECTOR_PRE *", 1,
                                   "iptables: No chain/target/match by that name.\n");
                     },
                     "exit status 1", "",
                     {"failed to add tunnel IP accept rule: iptables: No chain/target/match by "
                      "that name.\n: exit status 1"},
                     1, NatUpTo(1)},
        ApplyFailure{"SecondRuleStopsTheRest", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg&) {
                       Host().Rule("iptables", "* -A ZORLIN_CONNECTOR_PRE -d 0.0.0.0/1.0.0.0 *", 1,
                                   "x_tables: NETMAP missing\n");
                     },
                     "exit status 1", "",
                     {"failed to add nat rule for 0.0.0.0/1.0.0.0: x_tables: NETMAP missing\n: "
                      "exit status 1"},
                     1, NatUpTo(2)},
        ApplyFailure{"ThirdRule", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg&) {
                       Host().Rule("iptables", "* -A ZORLIN_CONNECTOR_PRE -d 1.16.0.0/1.240.0.0 *",
                                   4, "");
                     },
                     "exit status 4", "", {"failed to add nat rule for 1.16.0.0.1: : exit status 4"},
                     1, NatUpTo(3)},
        ApplyFailure{"FourthRule", [](SatelliteTunnelConfig&) {},
                     [](ProviderTest&, FakeWg&) {
                       Host().Rule("iptables", "* -A ZORLIN_CONNECTOR_PRE -d 1.168.0.0/1.255.0.0 *",
                                   4, "no\n");
                     },
                     "exit status 4", "", {"failed to add nat rule for 1.168.0.0: no\n: exit status 4"},
                     1, NatUpTo(4)}),
    [](const auto& param_info) { return param_info.param.name; });

// A configuration that cannot work is refused before anything is torn down. The check reads
// every key, address, prefix and number and resolves the endpoints, without touching the
// device, the host or the active configuration, and gives the error the apply would have
// stopped at. No key's text is in it.
struct BadConfig {
  std::string name;
  std::function<void(SatelliteTunnelConfig&)> change;
  std::string error;
  bool applyGivesTheSame;  // SetConnectorConfig refuses it with this very text too
};

class CheckConnectorConfigRefuses : public ProviderTest,
                                    public ::testing::WithParamInterface<BadConfig> {};

// The running configuration has CIDRs and its address already on wg1, so after the Reset any host
// call, device configuration, DNS start or stop could only come from the check.
TEST_P(CheckConnectorConfigRefuses, LeavingTheRunningTunnelAlone) {
  const BadConfig& c = GetParam();
  Make();
  Ready();
  auto running = GoodConfig();
  running->CIDRs = std::vector<std::string>{"10.9.0.0/16"};
  interfaceAddresses_ = {"100.64.9.1/32"};
  ASSERT_TRUE(p_->SetConnectorConfig(running));
  wg_->configured.clear();
  Host().Reset();

  auto config = GoodConfig();
  config->ID = "cfg-2";
  c.change(*config);
  LogCapture logs;
  auto r = p_->CheckConnectorConfig(config);
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  EXPECT_EQ(message, c.error);
  EXPECT_EQ(p_->GetConnectorConfig(), running);
  EXPECT_EQ(wg_->ConfigureCount(), 0u);
  EXPECT_TRUE(Host().Calls().empty());
  EXPECT_EQ(DnsStarts(), 1);
  EXPECT_EQ(DnsStops(), 0);
  // The caller logs the error; the check itself says nothing.
  EXPECT_FALSE(Has(logs.Text(), "[EROR]"));
  // Probes with the first 12 characters of the private key and of tier at-2's key, which an echoed
  // key would carry.
  for (const std::string& key : {config->WireguardPrivateKey, (*config->AccessTiers)[1].WireguardPublicKey}) {
    EXPECT_FALSE(Has(message, key.substr(0, 12))) << message;
  }
  // Only the flagged cases are also run through SetConnectorConfig, which must then refuse them
  // with the same text.
  if (c.applyGivesTheSame) {
    auto applied = p_->SetConnectorConfig(config);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.error);
  }
}

// Keepalive errors name the peer by key text, and the first tier's peer, key 1, is the one
// reported.
const std::string kTier1Public = PublicText(FixedKey(1));

// Worked sizes: a key is 44 characters, so a line feed makes 45 and AAAA makes 48, and index 3
// replaced by * is reported as character 4. Keepalive must lie within 0..65535 seconds. A /24 on
// the tunnel address is refused while /32 passes, and an IPv6 tunnel address is refused only
// without CIDRs, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckConnectorConfigRefuses,
    ::testing::Values(
        BadConfig{"PrivateKeyWithLineFeed",
                  [](SatelliteTunnelConfig& c) { c.WireguardPrivateKey += "\n"; },
                  "wireguard private key: invalid wireguard key: want base64 of 32 bytes (44 "
                  "characters), got 45 characters, white space before or after the key",
                  true},
        BadConfig{"PrivateKeyNotBase64",
                  [](SatelliteTunnelConfig& c) { c.WireguardPrivateKey[3] = '*'; },
                  "wireguard private key: invalid wireguard key of 44 characters: not base64 "
                  "(character 4)",
                  true},
        BadConfig{"KeysDoNotMatch",
                  [](SatelliteTunnelConfig& c) { c.WireguardPublicKey = PublicText(FixedKey(8)); },
                  "public and private wireguard keys do not match", true},
        BadConfig{"OneTiersKeyMalformed",
                  [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].WireguardPublicKey += "AAAA"; },
                  "access tier \"at-2\" public key: invalid wireguard key: want base64 of 32 bytes "
                  "(44 characters), got 48 characters",
                  true},
        BadConfig{"AllowedIPPrefix99",
                  [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].AllowedIPs = "10.2.0.0/99"; },
                  "invalid allowed IP \"10.2.0.0/99\": invalid prefix length", true},
        BadConfig{"AllowedIPNotANetwork",
                  [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].AllowedIPs = "10.1.0.1"; },
                  "invalid allowed IP \"10.1.0.1\": want an address with a prefix length", true},
        BadConfig{"EndpointDoesNotResolve",
                  [](SatelliteTunnelConfig& c) {
                    (*c.AccessTiers)[1].Endpoint = "nowhere.example:51820";
                  },
                  "lookup nowhere.example: Name or service not known", true},
        BadConfig{"EndpointPortTooLarge",
                  [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].Endpoint = "192.0.2.10:65536"; },
                  "address 192.0.2.10:65536: invalid port \"65536\"", true},
        BadConfig{"KeepaliveHuge", [](SatelliteTunnelConfig& c) { c.Keepalive = 1000000000000; },
                  "peer " + kTier1Public + ": persistent keepalive 1000000000000s out of range "
                  "0s..65535s",
                  false},
        BadConfig{"KeepaliveNegative", [](SatelliteTunnelConfig& c) { c.Keepalive = -5; },
                  "peer " + kTier1Public + ": persistent keepalive -5s out of range 0s..65535s",
                  false},
        BadConfig{"TunnelIPEmpty", [](SatelliteTunnelConfig& c) { c.TunnelIPAddress.clear(); },
                  "empty address", false},
        BadConfig{"TunnelIPNotAnAddress",
                  [](SatelliteTunnelConfig& c) { c.TunnelIPAddress = "connector.example"; },
                  "invalid tunnel IP address \"connector.example\": not an IP address", false},
        BadConfig{"TunnelIPWithAnotherPrefix",
                  [](SatelliteTunnelConfig& c) { c.TunnelIPAddress = "100.64.9.1/24"; },
                  "invalid tunnel IP address \"100.64.9.1/24\": not an IP address", false},
        BadConfig{"TunnelIPv6ForTheNatRules",
                  [](SatelliteTunnelConfig& c) { c.TunnelIPAddress = "fd00::1"; },
                  "tunnel IP address fd00::1: the NAT rules of a configuration without CIDRs take "
                  "an IPv4 address only",
                  false},
        BadConfig{"AllowedIPv6ForTheMasqueradeRules",
                  [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].AllowedIPs = "fd00:2::/64"; },
                  "allowed IP fd00:2::/64: the MASQUERADE rules take IPv4 networks only", false}),
    [](const auto& param_info) { return param_info.param.name; });

// Each variant is a fresh GoodConfig checked on its own, and none may configure the device or run
// a command.
TEST_F(ProviderTest, CheckPassesWhatApplies) {
  Make();
  Ready();
  // Keepalive at its bounds, a tunnel address written with its /32, an IPv6 one with CIDRs.
  for (auto change : std::vector<std::function<void(SatelliteTunnelConfig&)>>{
           [](SatelliteTunnelConfig&) {},
           [](SatelliteTunnelConfig& c) { c.Keepalive = 0; },
           [](SatelliteTunnelConfig& c) { c.Keepalive = 65535; },
           [](SatelliteTunnelConfig& c) { c.TunnelIPAddress = "100.64.9.1/32"; },
           [](SatelliteTunnelConfig& c) {
             c.TunnelIPAddress = "fd00::1";
             c.CIDRs = std::vector<std::string>{"10.0.0.0/8"};
           },
           // With no tiers the keepalive reaches no peer, as the apply has it.
           [](SatelliteTunnelConfig& c) {
             c.AccessTiers = std::vector<AccessTier>{};
             c.Keepalive = -5;
           },
           [](SatelliteTunnelConfig& c) { c.WireguardPublicKey.clear(); },
       }) {
    auto config = GoodConfig();
    change(*config);
    auto r = p_->CheckConnectorConfig(config);
    EXPECT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(wg_->ConfigureCount(), 0u);
  EXPECT_TRUE(Host().Calls().empty());
}

// What was checked is what is applied: the endpoints the check resolved, even when the name
// resolves otherwise, or not at all, by the time the apply runs.
TEST_F(ProviderTest, ApplyTakesTheEndpointsTheCheckResolved) {
  // Shared so the test can empty the lookup's answer after the check; with an empty answer every
  // lookup fails.
  auto answer = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"192.0.2.20"});
  ProviderOptions o = Options();
  o.host.lookupHost = [answer](const std::string&) -> util::Result<std::vector<std::string>> {
    if (answer->empty()) return util::Fail("lookup tier.example: server misbehaving");
    return *answer;
  };
  Make(std::move(o));
  Ready();
  auto config = GoodConfig();
  // CIDRs keep the NAT rules out of the apply.
  config->CIDRs = std::vector<std::string>{"10.0.0.0/8"};
  ASSERT_TRUE(p_->CheckConnectorConfig(config));
  // From here every lookup fails, yet the apply of the same checked record still succeeds with
  // 192.0.2.20.
  answer->clear();
  auto r = p_->SetConnectorConfig(config);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(wg_->ConfigureCount(), 1u);
  EXPECT_EQ(EndpointText(wg_->configured[0].second.peers[1].endpoint), "192.0.2.20:51821");
  // Another record than the one checked is resolved afresh.
  auto other = GoodConfig();
  auto again = p_->SetConnectorConfig(other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "lookup tier.example: server misbehaving");
}

TEST_F(ProviderTest, FailingDnsStepLeavesNewConfigActive) {
  Make();
  Ready();
  // The DNS step comes after the config is stored: the error is returned, but the new config stays
  // active and no activation is logged.
  dnsState_->failure = "no DNS servers found";
  auto config = GoodConfig();
  LogCapture logs;
  auto r = p_->SetConnectorConfig(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no DNS servers found");
  EXPECT_EQ(p_->GetConnectorConfig(), config);
  EXPECT_FALSE(Has(logs.Text(), "activated connector config"));
}

TEST_F(ProviderTest, MissingResolverFileFailsAfterStoringTheConfig) {
  ProviderOptions o = Options();
  // Null makes the provider use its own proxy code, which reads the resolver file named here; that
  // path lies in the temporary root and is never created.
  o.replaceDnsProxy = nullptr;
  o.dns.resolvConf = Host().root() / "no-resolv.conf";
  Make(std::move(o));
  Ready();
  auto config = GoodConfig();
  auto r = p_->SetConnectorConfig(config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Has(r.error().message(), "no-resolv.conf")) << r.error().message();
  EXPECT_EQ(p_->GetConnectorConfig(), config);
}

TEST_F(ProviderTest, RealProxyStartsOnTheTunnelAddressAndDownStopsIt) {
  const fs::path resolv = Host().root() / "resolv.conf";
  // Two name servers, one of them after a tab, and a comment line.
  std::ofstream(resolv) << "# test\nnameserver\t127.0.0.1\nnameserver 127.0.0.2\n";
  ProviderOptions o = Options();
  o.replaceDnsProxy = nullptr;
  o.dns.resolvConf = resolv;
  // Port 0 lets the system pick a free port for the listener.
  o.dns.listenPort = "0";
  o.dns.upstreamPort = "9";
  Make(std::move(o));
  Ready();
  auto config = GoodConfig();
  // A loopback tunnel address, already reported on wg1, so the real proxy can bind without a
  // tunnel device and no address command runs.
  config->TunnelIPAddress = "127.0.0.1";
  config->CIDRs = std::vector<std::string>{"10.0.0.0/8"};
  interfaceAddresses_ = {"127.0.0.1/32"};
  LogCapture logs;
  ASSERT_TRUE(p_->SetConnectorConfig(config));
  // Down stops it; nothing of the proxy is left running when the provider goes.
  Host().Rule("iptables", "* -D *", 1);
  // The rule above refuses every jump delete, since no jump was ever added; Down still succeeds.
  EXPECT_TRUE(p_->Down(1));
  EXPECT_TRUE(Has(logs.Text(), "activated connector config"));
}

// ---------------------------------------------------------------------------------------------
// Up and Down.

// The access tiers' networks, in tier order: 10.<i/256>.<i%256>.0/24.
std::string TierNetwork(std::size_t i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
}

std::shared_ptr<SatelliteTunnelConfig> ConfigWithTiers(std::size_t count) {
  auto c = GoodConfig();
  c->AccessTiers->clear();
  // Each tier key is all 9s with the first two bytes set to the low and high byte of i, so all
  // 3000 keys differ: i = 300 gives bytes 44 and 1.
  for (std::size_t i = 0; i < count; ++i) {
    Key::Bytes bytes;
    bytes.fill(9);
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    // The key passed to Tier is replaced on the next line; every tier shares one endpoint.
    AccessTier tier = Tier("at-" + std::to_string(i), 0, "192.0.2.10:51820", TierNetwork(i));
    tier.WireguardPublicKey = PublicText(Key(bytes));
    c->AccessTiers->push_back(std::move(tier));
  }
  return c;
}

// The one route batch and the one rule batch of the first `count` networks, as the stand-ins
// record them: the words, then the standard input.
std::string RouteBatch(const std::vector<std::string>& networks, std::size_t count) {
  std::string call = "ip -batch - ";
  for (std::size_t i = 0; i < count; ++i) call += "route replace " + networks[i] + " dev wg1\n";
  return call;
}
std::string MasqueradeBatch(const std::vector<std::string>& networks, std::size_t count) {
  // Word for word the rule each network had from its own iptables run.
  std::string call = "iptables-restore -w --noflush *nat\n";
  for (std::size_t i = 0; i < count; ++i) {
    call += "-A ZORLIN_CONNECTOR_POST -s " + networks[i] + " -j MASQUERADE\n";
  }
  return call + "COMMIT\n";
}

class UpTiers : public ProviderTest, public ::testing::WithParamInterface<std::size_t> {};

// After the apply, the device list is replaced by one wg1 holding key 7, which is what the devices
// log line must show.
TEST_P(UpTiers, RoutesAndMasqueradesEveryTierInOneBatchEachThenLogsDevices) {
  const std::size_t count = GetParam();
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(ConfigWithTiers(count)));
  Host().Reset();
  tunnel::Device dev = NamedDevice("wg1");
  dev.public_key = *PublicKeyOf(FixedKey(7));
  wg_->SetDevices({{dev}});
  LogCapture logs;
  ASSERT_TRUE(p_->Up(1));
  std::vector<std::string> networks;
  for (std::size_t i = 0; i < count; ++i) networks.push_back(TierNetwork(i));
  // However many tiers there are, Up runs three commands: link up, one route batch and one rule
  // batch, rather than a command per network, which at 3000 tiers would be thousands.
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "ip link set dev wg1 up",
                                RouteBatch(networks, count),
                                MasqueradeBatch(networks, count),
                            }));
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "set interface wg1 up"), 1);
  EXPECT_TRUE(Has(text, "wireguard devices: [{\"public_key\":\"" + PublicText(FixedKey(7)) + "\""))
      << text;
  // A tier that goes in well says nothing of its own.
  EXPECT_EQ(LogCapture::Count(text, "10.0."), 0);
}

// 3000 needs the two-byte key variation and network numbers beyond 10.0.255.0.
INSTANTIATE_TEST_SUITE_P(Counts, UpTiers, ::testing::Values(1, 2, 3000));

TEST_F(ProviderTest, UpWithoutPeersOrDevicesLogsNull) {
  Make();
  // No config means no peers and no routes: only link up runs, and the empty device list is logged
  // as null.
  wg_->SetDevices({{}});
  LogCapture logs;
  ASSERT_TRUE(p_->Up(1));
  EXPECT_EQ(Host().Calls(), std::vector<std::string>{"ip link set dev wg1 up"});
  EXPECT_TRUE(Has(logs.Text(), "wireguard devices: null\n"));
}

// skip defaults to 0, so most rows give only four fields.
struct UpRule {
  std::string tool, pattern;
  int exit_status;
  std::string output;
  int skip = 0;
};

struct UpFailure {
  std::string name;
  std::vector<UpRule> rules;
  std::string error;
  std::vector<std::string> logged;
  std::vector<std::string> commands;
};

class UpFails : public ProviderTest, public ::testing::WithParamInterface<UpFailure> {};

// The host is left as a route and a rule per network, one network after another, would leave it
// at the first failure, and the failure is told with the network it belongs to, in the words of
// a run per network.
TEST_P(UpFails, StopsAtTheFirstFailingNetwork) {
  // Rows without host rules fail in the device listing instead, through devicesError, after all
  // host commands have succeeded.
  const UpFailure& c = GetParam();
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(ConfigWithTiers(3)));
  Host().Reset();
  if (c.rules.empty()) wg_->devicesError = "get wireguard device wg1: timed out";
  for (const auto& r : c.rules) Host().Rule(r.tool, r.pattern, r.exit_status, r.output, r.skip);
  LogCapture logs;
  auto r = p_->Up(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
  EXPECT_EQ(Host().Calls(), c.commands);
  const std::string text = logs.Text();
  for (const auto& line : c.logged) EXPECT_EQ(LogCapture::Count(text, line), 1) << line << "\n" << text;
  // One network's failure is told, and no other.
  const auto told = std::count_if(c.logged.begin(), c.logged.end(),
                                  [](const std::string& l) { return l.starts_with("could not"); });
  // told is the number of expected lines that start with could not; requiring the log to hold
  // exactly that many means no other network's failure is told.
  EXPECT_EQ(LogCapture::Count(text, "could not"), told) << text;
  EXPECT_FALSE(Has(text, "wireguard devices:"));
}

const std::vector<std::string> kNetworks = {TierNetwork(0), TierNetwork(1), TierNetwork(2)};
const std::string kLinkUp = "ip link set dev wg1 up";
const std::string kRouteFailed = "Error: Nexthop has invalid gateway.\nCommand failed -:2\n";
const std::string kRuleFailed = "iptables-restore: line 3 failed: No chain/target/match.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, UpFails,
    ::testing::Values(
        UpFailure{"LinkUp", {{"ip", "* link set *", 3, "bad\n"}}, "exit status 3",
                  {"failed to set interface wg1 up: bad\n"}, {kLinkUp}},
        // ip stops at the second route: the first network gets its rule, the others nothing.
        UpFailure{"Route",
                  {{"ip", "* -batch *", 2, kRouteFailed}},
                  "exit status 2",
                  {"could not replace route for client CIDR 10.0.1.0/24: " + kRouteFailed +
                   ": exit status 2"},
                  {kLinkUp, RouteBatch(kNetworks, 3), MasqueradeBatch(kNetworks, 1)}},
        UpFailure{"FirstRoute",
                  {{"ip", "* -batch *", 2, "Error: any valid prefix is expected.\n"}},
                  "exit status 2",
                  {"could not replace route for client CIDR 10.0.0.0/24: Error: any valid prefix "
                   "is expected.\n: exit status 2"},
                  {kLinkUp, RouteBatch(kNetworks, 3)}},
        // The batch of rules is all or nothing: the rule before the refused one goes in again.
        UpFailure{"Masquerade",
                  {{"iptables-restore", "*", 0, "", 1}, {"iptables-restore", "*", 4, kRuleFailed}},
                  "exit status 4",
                  {"could not add MASQUERADE rule: cidr=10.0.1.0/24, err=exit status 4, out=" +
                   kRuleFailed},
                  {kLinkUp, RouteBatch(kNetworks, 3), MasqueradeBatch(kNetworks, 3),
                   MasqueradeBatch(kNetworks, 1)}},
        UpFailure{"MasqueradeUnread",
                  {{"iptables-restore", "*", 4, "Another app is holding the xtables lock.\n"}},
                  "exit status 4",
                  {"could not add MASQUERADE rule: cidr=10.0.0.0/24, err=exit status 4, "
                   "out=Another app is holding the xtables lock.\n"},
                  {kLinkUp, RouteBatch(kNetworks, 3), MasqueradeBatch(kNetworks, 3)}},
        // A route fails after a rule before it: the rule's failure came first.
        UpFailure{"RouteThenMasquerade",
                  {{"ip", "* -batch *", 2, "Command failed -:3\n"},
                   {"iptables-restore", "*", 4, kRuleFailed}},
                  "exit status 4",
                  {"could not add MASQUERADE rule: cidr=10.0.1.0/24"},
                  {kLinkUp, RouteBatch(kNetworks, 3), MasqueradeBatch(kNetworks, 2),
                   MasqueradeBatch(kNetworks, 1)}},
        UpFailure{"Wg", {}, "get wireguard device wg1: timed out", {},
                  {kLinkUp, RouteBatch(kNetworks, 3), MasqueradeBatch(kNetworks, 3)}}),
    [](const auto& param_info) { return param_info.param.name; });

// A shutdown during an apply: the batch it waits for is killed at once, however long its own
// deadline, and every later apply step fails before running anything; the teardown still works.
TEST_F(ProviderTest, StopApplyingEndsTheRunningStepAndRefusesTheNext) {
  ProviderOptions o = Options();
  // With an hour-long deadline, only StopApplying can end the hung batch in time.
  o.hostCommandDeadline = std::chrono::hours(1);
  Make(std::move(o));
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(ConfigWithTiers(3)));
  Host().Reset();
  Host().HangingRule("ip", "* -batch *");
  LogCapture logs;
  util::Status up;
  std::thread applying([&] { up = p_->Up(1); });
  // A hit is counted after the call is recorded, so the batch is surely running before the stop.
  ASSERT_TRUE(Eventually([] { return Host().Hits(0) == 1; }));
  p_->StopApplying();
  applying.join();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().errno_value(), ECANCELED);
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{kLinkUp, RouteBatch(kNetworks, 3)}));

  Host().Reset();
  // After the stop each apply step fails with ECANCELED and, as the empty call log shows, runs
  // nothing.
  for (const auto& step : std::vector<std::function<util::Status()>>{
           [&] { return p_->CreateWg(1); }, [&] { return p_->SetConnectorConfig(GoodConfig()); },
           [&] { return p_->Up(1); }}) {
    const util::Status s = step();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().errno_value(), ECANCELED);
  }
  EXPECT_TRUE(Host().Calls().empty());
  Host().Rule("iptables", "* -D *", 1);  // no jump is left to delete
  // Teardown is not refused: Down still runs, beginning with link down.
  EXPECT_TRUE(p_->Down(1));
  EXPECT_EQ(Host().Calls().front(), "ip link set dev wg1 down");
  const std::string text = logs.Text();
  EXPECT_FALSE(Has(text, "could not")) << text;
  EXPECT_FALSE(Has(text, "activated connector config")) << text;
}

// The pause after making a device, which waits for it to be listed, is cut short too.
TEST_F(ProviderTest, StopApplyingEndsTheWaitForANewDevice) {
  ProviderOptions o = Options();
  // With an hour's wait, only the stop can end CreateWg.
  o.createdDeviceWait = std::chrono::hours(1);
  Make(std::move(o));
  wg_->SetDevices({{}});
  util::Status created;
  std::thread creating([&] { created = p_->CreateWg(1); });
  // Three calls, sysctl, link add and mtu, put CreateWg at the wait for the device to be listed.
  ASSERT_TRUE(Eventually([] { return Host().Calls().size() == 3; }));
  p_->StopApplying();
  creating.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().errno_value(), ECANCELED);
}

TEST_F(ProviderTest, DownRemovesEveryJumpCopyAndBothChainsAndStopsTheProxy) {
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  ASSERT_EQ(DnsStarts(), 1);
  Host().Reset();
  // Three copies of the postrouting jump, one of the prerouting jump.
  Host().Rule("iptables", "* -D POSTROUTING *", 1, "iptables: Bad rule.\n", 3);
  // Down deletes a jump until a delete fails: skip 3 above lets three POSTROUTING deletes succeed
  // and refuses the fourth, and skip 1 here gives two PREROUTING deletes.
  Host().Rule("iptables", "* -D PREROUTING *", 1, "iptables: Bad rule.\n", 1);
  // Link down fails here, but that does not fail Down.
  Host().Rule("ip", "*", 1, "Cannot find device \"wg1\"\n");
  LogCapture logs;
  EXPECT_TRUE(p_->Down(1));
  const std::string post = "iptables -w -t nat -D POSTROUTING -j ZORLIN_CONNECTOR_POST";
  const std::string pre = "iptables -w -t nat -D PREROUTING -j ZORLIN_CONNECTOR_PRE";
  // With listing answered, each chain is listed and flushed twice and then deleted; on the empty
  // host below, where listing fails, only the two listings run.
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "ip link set dev wg1 down",
                                post, post, post, post,
                                pre, pre,
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_POST -n",
                                "iptables -w -t nat -F ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_POST -n",
                                "iptables -w -t nat -F ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -X ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_PRE -n",
                                "iptables -w -t nat -F ZORLIN_CONNECTOR_PRE",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_PRE -n",
                                "iptables -w -t nat -F ZORLIN_CONNECTOR_PRE",
                                "iptables -w -t nat -X ZORLIN_CONNECTOR_PRE",
                            }));
  EXPECT_EQ(DnsStops(), 1);
  // A second Down finds no proxy and calls nothing.
  EXPECT_TRUE(p_->Down(1));
  EXPECT_EQ(DnsStops(), 1);
  EXPECT_EQ(logs.Text(), "");
  // Down leaves the configuration alone.
  EXPECT_NE(p_->GetConnectorConfig(), nullptr);
}

TEST_F(ProviderTest, DownOnAnEmptyHostSucceedsSilently) {
  Make();
  // Every iptables and ip call fails, as on a host with nothing set up; Down takes each failure as
  // nothing to remove and logs nothing.
  Host().Rule("iptables", "*", 1, "iptables: No chain/target/match by that name.\n");
  Host().Rule("ip", "*", 1, "Cannot find device \"wg1\"\n");
  LogCapture logs;
  EXPECT_TRUE(p_->Down(1));
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "ip link set dev wg1 down",
                                "iptables -w -t nat -D POSTROUTING -j ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -D PREROUTING -j ZORLIN_CONNECTOR_PRE",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_POST -n",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_POST -n",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_PRE -n",
                                "iptables -w -t nat -L ZORLIN_CONNECTOR_PRE -n",
                            }));
  EXPECT_EQ(DnsStops(), 0);
  EXPECT_EQ(logs.Text(), "");
}

// ---------------------------------------------------------------------------------------------
// The NAT chains.

TEST_F(ProviderTest, InitIPTablesCreatesChainsThenJumps) {
  Make();
  ASSERT_TRUE(p_->InitIPTables());
  // Both chains are created before either jump, so no jump is added to a chain that does not exist
  // yet.
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "iptables -w -t nat -N ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -N ZORLIN_CONNECTOR_PRE",
                                "iptables -w -t nat -A POSTROUTING -j ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -A PREROUTING -j ZORLIN_CONNECTOR_PRE",
                            }));
}

TEST_F(ProviderTest, InitIPTablesStopsWhenAChainExists) {
  Make();
  Host().Rule("iptables", "* -N ZORLIN_CONNECTOR_PRE *", 1, "iptables: Chain already exists.\n");
  LogCapture logs;
  auto r = p_->InitIPTables();
  ASSERT_FALSE(r);
  // A chain that already exists stops the init at once, with the output appended to the error and
  // nothing logged; the jump failure below, by contrast, is logged and returned as the bare
  // status.
  EXPECT_EQ(r.error().message(), "exit status 1: iptables: Chain already exists.\n");
  EXPECT_EQ(Host().Calls(), (std::vector<std::string>{
                                "iptables -w -t nat -N ZORLIN_CONNECTOR_POST",
                                "iptables -w -t nat -N ZORLIN_CONNECTOR_PRE",
                            }));
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(ProviderTest, InitIPTablesLogsAFailingJump) {
  Make();
  Host().Rule("iptables", "* -A PREROUTING *", 2, "iptables v1.8.9: can't initialize\n");
  LogCapture logs;
  auto r = p_->InitIPTables();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2");
  EXPECT_TRUE(Has(logs.Text(), "args=[-t nat -A PREROUTING -j ZORLIN_CONNECTOR_PRE], "
                               "output=iptables v1.8.9: can't initialize\n"));
}

struct ObsoleteCase {
  std::string name;
  std::string listing;
  std::vector<std::string> deletions;  // the iptables runs after the listing
};

class RemoveObsolete : public ProviderTest, public ::testing::WithParamInterface<ObsoleteCase> {};

// Each PREROUTING rule from the -S listing that names wg1 as a word of its own is deleted by
// turning -A into -D; the rows show what counts as naming it.
TEST_P(RemoveObsolete, DeletesListedRulesNamingTheInterface) {
  const ObsoleteCase& c = GetParam();
  Make();
  Host().Rule("iptables", "* -S PREROUTING *", 0, c.listing);
  LogCapture logs;
  p_->RemoveObsoleteIptablesRules();
  std::vector<std::string> expected = {"iptables -w -t nat -S PREROUTING"};
  expected.insert(expected.end(), c.deletions.begin(), c.deletions.end());
  EXPECT_EQ(Host().Calls(), expected);
  EXPECT_EQ(logs.Text(), "");
}

// Deleted: wg1 set off by blanks or a tab, inside "via:wg1", or after !. Kept: wg10, wg12, awg1,
// wg1.100, wg1+, wg1_b, xwg1x and the -N line. Runs of blanks and tabs become single blanks in the
// -D command, and a last line without a line feed is still read.
INSTANTIATE_TEST_SUITE_P(
    Listings, RemoveObsolete,
    ::testing::Values(
        ObsoleteCase{"EmptyChain", "-P PREROUTING ACCEPT\n", {}},
        ObsoleteCase{"JumpIsKept",
                     "-P PREROUTING ACCEPT\n-A PREROUTING -j ZORLIN_CONNECTOR_PRE\n",
                     {}},
        ObsoleteCase{"InputInterfaceRule",
                     "-P PREROUTING ACCEPT\n"
                     "-A PREROUTING -d 1.168.0.0/1.255.0.0 -i wg1 -j NETMAP --to 192.168.0.0/16\n"
                     "-A PREROUTING -j ZORLIN_CONNECTOR_PRE\n",
                     {"iptables -w -t nat -D PREROUTING -d 1.168.0.0/1.255.0.0 -i wg1 -j NETMAP "
                      "--to 192.168.0.0/16"}},
        // Other programs' interfaces whose names merely contain wg1 keep their rules.
        ObsoleteCase{"OtherInterfacesAreKept",
                     "-P PREROUTING ACCEPT\n"
                     "-A PREROUTING -i wg10 -j ACCEPT\n"
                     "-A PREROUTING -o wg12 -j ACCEPT\n"
                     "-A PREROUTING -i awg1 -j ACCEPT\n"
                     "-A PREROUTING -i wg1.100 -j ACCEPT\n"
                     "-A PREROUTING -i wg1+ -j ACCEPT\n"
                     "-A PREROUTING -i wg1_b -j ACCEPT\n"
                     "-A PREROUTING -m comment --comment xwg1x -j RETURN\n"
                     "-N wg1-chain\n",
                     {}},
        ObsoleteCase{"TheInterfaceItselfWherever",
                     "-P PREROUTING ACCEPT\n"
                     "-A PREROUTING -i wg10 -j ACCEPT\n"
                     "-A PREROUTING  -m comment --comment wg1\t-j RETURN\n"
                     "-A PREROUTING -i wg1 -o wg12 -j ACCEPT\n"
                     "-A PREROUTING -m comment --comment \"via:wg1\" -j RETURN\n"
                     "-A PREROUTING ! -i wg1 -j RETURN\n",
                     {"iptables -w -t nat -D PREROUTING -m comment --comment wg1 -j RETURN",
                      "iptables -w -t nat -D PREROUTING -i wg1 -o wg12 -j ACCEPT",
                      "iptables -w -t nat -D PREROUTING -m comment --comment \"via:wg1\" -j RETURN",
                      "iptables -w -t nat -D PREROUTING ! -i wg1 -j RETURN"}},
        ObsoleteCase{"NoTrailingLineFeed", "-A PREROUTING -i wg1 -j ACCEPT",
                     {"iptables -w -t nat -D PREROUTING -i wg1 -j ACCEPT"}},
        ObsoleteCase{"OneWordLine", "wg1\n-A\n", {}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ProviderTest, RemoveObsoleteLogsFailedDeletionAndGoesOn) {
  Make();
  Host().Rule("iptables", "* -S PREROUTING *", 0,
              "-A PREROUTING -i wg1 -m comment --comment \"two words\" -j ACCEPT\n"
              "-A PREROUTING -i wg1 -j ACCEPT\n");
  // The first deletion is refused; its output and error are logged, and the second rule is still
  // deleted.
  Host().Rule("iptables", "* \"two *", 1, "Bad argument `words\"'\n");
  LogCapture logs;
  p_->RemoveObsoleteIptablesRules();
  EXPECT_EQ(Host().Calls(),
            (std::vector<std::string>{
                "iptables -w -t nat -S PREROUTING",
                "iptables -w -t nat -D PREROUTING -i wg1 -m comment --comment \"two words\" -j "
                "ACCEPT",
                "iptables -w -t nat -D PREROUTING -i wg1 -j ACCEPT",
            }));
  EXPECT_TRUE(Has(logs.Text(), "out=Bad argument `words\"'\n, err=exit status 1"));
}

TEST_F(ProviderTest, RemoveObsoleteStopsWhenListingFails) {
  Make();
  // Every iptables call fails, so only the listing runs and exactly one log line is written.
  Host().Rule("iptables", "*", 4, "iptables: can't initialize\n");
  LogCapture logs;
  p_->RemoveObsoleteIptablesRules();
  EXPECT_EQ(Host().Calls(), std::vector<std::string>{"iptables -w -t nat -S PREROUTING"});
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "failed to list rules in nat table, PREROUTING chain: "
                                    "err=exit status 4"),
            1);
  // One line feed in the whole log means a single line.
  EXPECT_EQ(LogCapture::Count(text, "\n"), 1);
}

TEST_F(ProviderTest, NatOperationsWithoutIptablesDoNothing) {
  auto fake = std::make_unique<FakeWg>();
  // A null iptables handle turns both NAT operations into successes that run nothing.
  provider p(nullptr, std::move(fake), Options());
  EXPECT_TRUE(p.InitIPTables());
  p.RemoveObsoleteIptablesRules();
  EXPECT_EQ(Host().Calls(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Status, Wg and pings.

TEST_F(ProviderTest, StatusNeedsADeviceAndAConfig) {
  Make();
  Ready();
  // Ready leaves wg1 listed, so the missing config is what fails here. Once wg1 is gone, the
  // device error is returned even though there is still no config, so the device is looked up
  // first.
  auto missing = p_->Status();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "nil connector config");
  wg_->SetDevices({{}});
  auto no_device = p_->Status();
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().message(), "get wireguard device wg1: no such device");
}

TEST_F(ProviderTest, StatusComparesWithTheStoredList) {
  Make();
  Ready();
  auto config = GoodConfig();
  ASSERT_TRUE(p_->SetConnectorConfig(config));

  // Replaces the list with wg1 holding only tier at-1's peer with the given counts; at-2's peer is
  // never listed.
  auto with_counts = [&](std::int64_t rx, std::int64_t tx) {
    tunnel::Device dev = NamedDevice("wg1");
    Peer peer;
    peer.public_key = *PublicKeyOf(FixedKey(1));
    peer.rx_bytes = rx;
    peer.tx_bytes = tx;
    dev.peers.push_back(peer);
    wg_->SetDevices({{dev}});
  };
  with_counts(10, 20);
  auto first = p_->Status();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->size(), 2u);
  // at-1 has received bytes and is healthy; at-2 has no peer on the device and is unhealthy.
  EXPECT_EQ((**first)[0].Healthy, std::optional<bool>(true));
  EXPECT_EQ((**first)[0].Transfer, "10 received, 20 sent");
  EXPECT_EQ((**first)[1].Healthy, std::optional<bool>(false));

  with_counts(10, 30);
  auto second = p_->Status();
  ASSERT_TRUE(second && second->has_value());
  // With received unchanged at 10 the peer reads unhealthy although sent grew; at 11 it is healthy
  // again.
  EXPECT_EQ((**second)[0].Healthy, std::optional<bool>(false));

  with_counts(11, 31);
  auto third = p_->Status();
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ((**third)[0].Healthy, std::optional<bool>(true));
}

TEST_F(ProviderTest, ARecreatedDeviceIsNotComparedWithTheOldOnesCounts) {
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  tunnel::Device dev = NamedDevice("wg1");
  Peer peer;
  peer.public_key = *PublicKeyOf(FixedKey(1));
  peer.rx_bytes = 172;  // one handshake and one ping
  peer.tx_bytes = 260;
  dev.peers.push_back(peer);
  wg_->SetDevices({{dev}});
  auto before = p_->Status();
  ASSERT_TRUE(before && before->has_value());
  EXPECT_EQ((**before)[0].Healthy, std::optional<bool>(true));

  // Torn down and built again: the new device sees the same handshake and ping.
  wg_->SetDevices({{}, {dev}});
  // The first list has no wg1, so CreateWg creates the device and the stored counts are dropped;
  // the same 172 bytes then read as healthy.
  ASSERT_TRUE(p_->CreateWg(1));
  auto after = p_->Status();
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((**after)[0].Healthy, std::optional<bool>(true));
  EXPECT_EQ((**after)[0].Transfer, "172 received, 260 sent");

  // Confirming a device that was there all along keeps the comparison.
  ASSERT_TRUE(p_->CreateWg(1));
  // Confirmed rather than created, so the counts are kept, 172 has not grown, and the peer reads
  // unhealthy.
  auto same = p_->Status();
  ASSERT_TRUE(same && same->has_value());
  EXPECT_EQ((**same)[0].Healthy, std::optional<bool>(false));
}

TEST_F(ProviderTest, StatusWithoutTiersIsAbsent) {
  Make();
  Ready();
  auto config = GoodConfig();
  // An empty tier list gives an absent status, not an empty one.
  config->AccessTiers = std::vector<AccessTier>{};
  ASSERT_TRUE(p_->SetConnectorConfig(config));
  auto status = p_->Status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
}

TEST_F(ProviderTest, WgListsEveryDevice) {
  Make();
  tunnel::Device a = NamedDevice("wg0");
  a.public_key = FixedKey(3);
  tunnel::Device b = NamedDevice("wg1");
  b.public_key = FixedKey(4);
  Peer peer;
  // Allowed IPs come back in order joined by a comma, and a peer without an endpoint shows <nil>.
  peer.allowed_ips = {*ParseAllowedIP("10.0.0.0/8"), *ParseAllowedIP("192.168.0.0/16")};
  peer.persistent_keepalive = 25s;
  b.peers.push_back(peer);
  wg_->SetDevices({{a, b}});
  auto wg = p_->Wg();
  ASSERT_TRUE(wg);
  ASSERT_EQ(wg->size(), 2u);
  EXPECT_EQ((*wg)[0].PublicKey, KeyText(FixedKey(3)));
  EXPECT_TRUE((*wg)[0].Peers.empty());
  ASSERT_EQ((*wg)[1].Peers.size(), 1u);
  EXPECT_EQ((*wg)[1].Peers[0].AllowedIPs, "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ((*wg)[1].Peers[0].Endpoint, "<nil>");
  EXPECT_EQ((*wg)[1].Peers[0].Keepalive, 25s);
}

TEST_F(ProviderTest, PingAccessTiersPingsEachTierOfTheActiveConfig) {
  Make();
  // With no active configuration there is nothing to ping.
  p_->PingAccessTiers();
  EXPECT_TRUE(pings_->pinged.empty());
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  p_->PingAccessTiers();
  // Pings run concurrently, so the ids are sorted before comparing.
  std::sort(pings_->pinged.begin(), pings_->pinged.end());
  EXPECT_EQ(pings_->pinged, (std::vector<std::string>{"at-1", "at-2"}));
}

TEST_F(ProviderTest, ManyTiersArePingedSeveralAtATimeAndEachOnce) {
  Make();
  Ready();
  auto config = GoodConfig();
  config->AccessTiers->clear();
  for (int i = 0; i < 70; ++i) {
    // Keys 1 to 70 and a /32 for each tier keep every tier distinct and valid.
    config->AccessTiers->push_back(Tier("at-" + std::to_string(i), static_cast<std::uint8_t>(i + 1),
                                        "192.0.2.10:51820", "10.9." + std::to_string(i) + ".1/32"));
  }
  ASSERT_TRUE(p_->SetConnectorConfig(config));
  // Each ping waits until a second one is in flight: one at a time would never get past it.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  pings_->during = [in_flight, most] {
    const int now = ++*in_flight;
    // Raises most to now unless another thread has already raised it as high;
    // compare_exchange_weak reloads seen on failure, so the loop ends once most >= now.
    for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    // The wait ends after 5 s at the latest, so pings run one at a time make the check fail rather
    // than hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (*most < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    --*in_flight;
  };
  p_->PingAccessTiers();
  EXPECT_GE(most->load(), 2);
  // At most 32 in flight: the pings are bounded, not all 70 started at once.
  EXPECT_LE(most->load(), 32);
  std::sort(pings_->pinged.begin(), pings_->pinged.end());
  EXPECT_EQ(pings_->pinged.size(), 70u);
  EXPECT_EQ(std::adjacent_find(pings_->pinged.begin(), pings_->pinged.end()),
            pings_->pinged.end());
}

// ---------------------------------------------------------------------------------------------
// Operations racing each other, held at a gate inside the first one.

// The ping task may wait up to ten seconds per tier; nothing else waits for it.
TEST_F(ProviderTest, APingInProgressHoldsUpNothing) {
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  auto gate = std::make_shared<Gate>();
  pings_->gate = gate;
  // The ping holds nothing the other calls need: everything in the other thread, a configuration
  // change included, must finish while the ping sits at the gate.
  std::thread pinging([&] { p_->PingAccessTiers(); });
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() >= 1; }));

  std::atomic<bool> done = false;
  std::thread other([&] {
    (void)p_->GetConnectorConfig();
    (void)p_->IsUSWGDeviceSet();
    (void)p_->Status();
    (void)p_->Devices();
    // Even a configuration change goes ahead while a ping waits for its reply.
    (void)p_->SetConnectorConfig(GoodConfig());
    done = true;
  });
  const bool finished = Eventually([&] { return done.load(); });
  // The gate opens whether or not the other thread finished, so both joins return and the result
  // is checked afterwards.
  gate->Open();
  other.join();
  pinging.join();
  EXPECT_TRUE(finished);
}

// A report taken during an apply shows the configuration the apply leaves, never half of it.
TEST_F(ProviderTest, AStatusReportWaitsForAnApplyAndSeesTheNewConfig) {
  Make();
  Ready();
  ASSERT_TRUE(p_->SetConnectorConfig(GoodConfig()));
  auto gate = std::make_shared<Gate>();
  // Holds the apply inside ConfigureDevice, after the new configuration is sent but before the
  // apply completes.
  wg_->onConfigure = [gate] { gate->Pass(); };

  auto next = GoodConfig();
  next->AccessTiers->pop_back();
  std::thread applying([&] { EXPECT_TRUE(p_->SetConnectorConfig(next)); });
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() >= 1; }));

  std::atomic<bool> done = false;
  util::Result<PeerStatusList> status;
  std::thread reporting([&] {
    status = p_->Status();
    done = true;
  });
  // The device query runs while the apply is still held.
  ASSERT_TRUE(Eventually([&] { return wg_->DeviceCalls() == 1; }));
  // The report has already queried the device; it waits for the apply and then reads the new
  // configuration.
  gate->Open();
  applying.join();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  reporting.join();
  // One tier: the old configuration had two.
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->size(), 1u);
}

// The exit step's close comes after an apply in progress, not in the middle of it.
TEST_F(ProviderTest, CloseWaitsForAnApplyToFinish) {
  Make();
  Ready();
  auto gate = std::make_shared<Gate>();
  wg_->onConfigure = [gate] { gate->Pass(); };
  LogCapture logs;
  std::thread applying([&] { EXPECT_TRUE(p_->SetConnectorConfig(GoodConfig())); });
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() >= 1; }));
  // Started while the apply is held, Close must wait for it; the log order shows the activation
  // before the close.
  std::thread closing([&] { EXPECT_TRUE(p_->Close()); });
  gate->Open();
  applying.join();
  closing.join();
  const std::string text = logs.Text();
  ASSERT_TRUE(Has(text, "activated connector config"));
  ASSERT_TRUE(Has(text, "closed tunnel provider"));
  EXPECT_LT(text.find("activated connector config"), text.find("closed tunnel provider"));
  EXPECT_EQ(wg_->closes, 1);
}

// Down's link and NAT commands run while an apply is held; its proxy stop then waits for the
// apply, and so stops the proxy that apply started instead of leaving it running.
TEST_F(ProviderTest, DownRunsItsCommandsDuringAnApplyAndStopsTheProxyAfterIt) {
  Make();
  Ready();
  auto gate = std::make_shared<Gate>();
  wg_->onConfigure = [gate] { gate->Pass(); };
  std::thread applying([&] { EXPECT_TRUE(p_->SetConnectorConfig(GoodConfig())); });
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() >= 1; }));

  Host().Reset();
  // Every iptables call fails, as on the empty host, so Down's seven commands are link down, two
  // jump deletes and four listings.
  Host().Rule("iptables", "*", 1);
  std::thread down([&] { EXPECT_TRUE(p_->Down(1)); });
  // Down is held once its seventh command has been answered too: resetting the stand-ins while
  // one of them still writes its state would pull the floor from under it.
  const bool ran = Eventually([] {
    const std::vector<std::string> calls = Host().Calls();
    const auto iptables = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.starts_with("iptables ");
    });
    // Every iptables call fits rule 0 and counts its hit after recording, so equal counts mean the
    // last of them has finished.
    return calls.size() == 7 && Host().Hits(0) == iptables;
  });
  const std::vector<std::string> during = Host().Calls();
  // The apply's own NAT rules must go in.
  Host().Reset();
  gate->Open();
  applying.join();
  down.join();
  EXPECT_TRUE(ran);
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.front(), "ip link set dev wg1 down");
  EXPECT_EQ(DnsStarts(), 1);
  // One start and one stop: the proxy Down stops is the one the held apply started.
  EXPECT_EQ(DnsStops(), 1);
}

// ---------------------------------------------------------------------------------------------
// Endpoint resolution.

struct EndpointCase {
  std::string text;
  std::string endpoint;  // empty: an error
  std::string error;
};

// Test-parameter printer, so a failing case is shown by its endpoint text.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.text; }

class Endpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoints, ResolveAsWritten) {
  const EndpointCase& c = GetParam();
  HostOps host;
  host.lookupHost = [](const std::string& name) -> util::Result<std::vector<std::string>> {
    if (name == "tier.example") return std::vector<std::string>{"2001:db8::5", "192.0.2.20"};
    if (name == "v6only.example") return std::vector<std::string>{"2001:db8::6"};
    return util::Errorf("lookup %s: Name or service not known", name);
  };
  // ResolveEndpoint is tested on its own, with a HostOps holding only the lookup.
  auto r = ResolveEndpoint(c.text, host);
  if (c.endpoint.empty()) {
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(EndpointText(*r), c.endpoint);
  }
}

// Literal addresses keep their form and zone. A name gives its first IPv4 address and falls back
// to IPv6 only when it has none. An IPv6 address needs brackets to carry a port, and a port must
// be numeric and no more than 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, Endpoints,
    ::testing::Values(
        EndpointCase{"192.0.2.1:51820", "192.0.2.1:51820", ""},
        EndpointCase{"[2001:db8::1]:51820", "[2001:db8::1]:51820", ""},
        EndpointCase{"[fe80::1%lo]:51820", "[fe80::1%lo]:51820", ""},
        EndpointCase{"tier.example:7", "192.0.2.20:7", ""},
        EndpointCase{"v6only.example:7", "[2001:db8::6]:7", ""},
        EndpointCase{"nowhere.example:7", "", "lookup nowhere.example: Name or service not known"},
        EndpointCase{"192.0.2.1", "", "address 192.0.2.1: missing port in address"},
        EndpointCase{"192.0.2.1:", "", "address 192.0.2.1:: missing port in address"},
        EndpointCase{"[2001:db8::1]", "", "address [2001:db8::1]: missing port in address"},
        EndpointCase{"2001:db8::1:51820", "", "address 2001:db8::1:51820: too many colons in address"},
        EndpointCase{"192.0.2.1:65536", "", "address 192.0.2.1:65536: invalid port \"65536\""},
        EndpointCase{"192.0.2.1:wg", "", "address 192.0.2.1:wg: invalid port \"wg\""},
        EndpointCase{":51820", "", "address :51820: missing host in address"}));

TEST(DefaultHostOps, LoopbackHasItsAddress) {
  auto addresses = DefaultHostOps().interfaceAddresses("lo");
  ASSERT_TRUE(addresses) << addresses.error().message();
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), "127.0.0.1/8"), addresses->end());
  auto missing = DefaultHostOps().interfaceAddresses("zorlin-nope0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "interface zorlin-nope0: No such device");
  auto local = DefaultHostOps().lookupHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
}

// Without a usable TUN device the backend retries for a long while; a daemon told to stop in
// between must not sit out the remaining waits.
TEST(NativeBackend, StopEndsTheWaitBetweenAttempts) {
  LogCapture logs;
  // The hour-long retry wait would hold the test for an hour per failed attempt unless the stop
  // ends it.
  auto backend = NewNativeBackend({}, NativeBackendOptions{.retryWait = std::chrono::hours(1)});
  std::stop_source stop;
  util::Status created;
  std::string actual;
  std::thread creator([&] {
    // No interface may have a name this long, so every attempt fails.
    DeviceRequest request;
    // Linux interface names are at most 15 characters, and this one has 33.
    request.name = "wg-name-longer-than-any-interface";
    request.stop = stop.get_token();
    created = backend->Create(request, actual);
  });
  // The stop may come before or during the first attempt; either way Create ends with ECANCELED
  // and logs no failure.
  stop.request_stop();
  creator.join();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().errno_value(), ECANCELED);
  EXPECT_EQ(LogCapture::Count(logs.Text(), "userspace tunnel interface creation failed"), 0);
}

}  // namespace
}  // namespace zorlin::tunnel
