#include "connector/tasks.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "connector/teardown.h"
#include "testing/eventually.h"
#include "testing/fake_provider.h"
#include "testing/fake_task_clock.h"
#include "testing/log_capture.h"
#include "tunnel/provider_impl.h"

namespace zorlin::connector {
namespace {

using namespace std::chrono_literals;
using servicetunnel::AccessTier;
using servicetunnel::SatelliteTunnelConfig;
using testing::Eventually;
using testing::FakeProvider;
using testing::FakeTaskClock;
using testing::LogCapture;

// Answers each fetch with the next scripted result; the last one repeats.
class FakeCommandCenter : public CommandCenter {
public:
  void Script(std::vector<util::Result<SatelliteTunnelConfig>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  util::Result<SatelliteTunnelConfig> LoadConnectorConfig(const Config&) override {
    std::lock_guard lock(mu_);
    ++loads_;
    if (answers_.empty()) return util::Fail("unreachable");
    auto a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  util::Status ReportStatus(const Config&, const std::string& version,
                            const servicetunnel::HostInfo& host,
                            const tunnel::PeerStatusList& peers) override {
    std::lock_guard lock(mu_);
    ++reports_;
    last_version_ = version;
    last_host_ = host;
    last_peers_ = peers;
    return report_result_;
  }
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  int Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::deque<util::Result<SatelliteTunnelConfig>> answers_;
  int loads_ = 0, reports_ = 0;
  std::string last_version_;
  servicetunnel::HostInfo last_host_;
  tunnel::PeerStatusList last_peers_;
  util::Status report_result_;
};

class FakeSSH : public SSHConfigReceiver {
public:
  void UpdateSSHConfig(const std::string& key) override {
    std::lock_guard lock(mu_);
    keys.push_back(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys;
  }
  std::mutex mu_;
  std::vector<std::string> keys;
};

SatelliteTunnelConfig SampleConfig(const std::string& id = "cfg-1") {
  SatelliteTunnelConfig c;
  c.ID = id;
  c.TunnelIPAddress = "100.64.0.2";
  c.WireguardPrivateKey = "private-key-that-must-not-be-logged";
  c.SSHCAPublicKey = "ssh-ed25519 AAAA ca";
  c.AccessTiers = std::vector<AccessTier>{AccessTier{}};
  (*c.AccessTiers)[0].AccessTierID = "at-1";
  return c;
}

const std::vector<std::string> kApplyOrder = {
    "CheckConnectorConfig", "RemoveObsoleteIptablesRules", "Down(1)",
    "DeleteWg(1)",          "InitIPTables",                "CreateWg(1)",
    "SetConnectorConfig",   "Up(1)",                       "PingAccessTiers",
};

class TasksTest : public ::testing::Test {
protected:
  void SetUp() override {
    ctx_.config = Config{"http://cc", "key", "name", false};
    ctx_.provider = &provider_;
    ctx_.command_center = &cc_;
    ctx_.report_trigger = &trigger_;
    ctx_.host_info = [] { return HostInfoResult{"host", std::vector<std::string>{"10.0.0.5/24"}, {}}; };
    ctx_.periods = TaskPeriods{1h, 1h, 1h};
    ctx_.clock = &clock_;
  }
  void TearDown() override {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }
  template <class F>
  void Start(F task) {
    threads_.emplace_back([this, task](std::stop_token stop) { task(ctx_, stop); });
  }

  // Moves the clock on and waits until the `waiters` task threads have done what it asks and
  // wait again. The poll task runs two (its loop and the pings after an apply), the others one.
  [[nodiscard]] bool Advance(SteadyClock::duration d, std::size_t waiters) {
    clock_.Advance(d);
    return Settled(waiters);
  }
  [[nodiscard]] bool Settled(std::size_t waiters) {
    return Eventually([&] { return clock_.Settled(waiters); });
  }

  FakeTaskClock clock_;
  FakeProvider provider_;
  FakeCommandCenter cc_;
  ReportTrigger trigger_;
  TaskContext ctx_;
  std::vector<std::jthread> threads_;
};

TEST_F(TasksTest, FirstFetchAtOnceAppliesInOrderAndTriggersReport) {
  LogCapture logs;
  FakeSSH ssh;
  ctx_.ssh = &ssh;
  cc_.Script({SampleConfig()});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 1; }));
  EXPECT_EQ(provider_.Calls(), kApplyOrder);
  // The record checked is the very one applied.
  ASSERT_EQ(provider_.checked.size(), 1u);
  EXPECT_EQ(provider_.checked[0], provider_.GetConnectorConfig());
  EXPECT_EQ(ssh.Keys(), std::vector<std::string>{"ssh-ed25519 AAAA ca"});
  EXPECT_TRUE(trigger_.TakeUntil(std::chrono::steady_clock::now(), {}));
  TearDown();
  const std::string text = logs.Text();
  EXPECT_NE(text.find("received new connector tunnel configuration: "), std::string::npos);
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
  EXPECT_EQ(text.find("private-key-that-must-not-be-logged"), std::string::npos);
}

TEST_F(TasksTest, SameConfigurationIsNotAppliedAgain) {
  LogCapture logs;
  ctx_.periods.poll = 20ms;
  cc_.Script({SampleConfig()});
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Advance(20ms, 2));
  ASSERT_TRUE(Advance(20ms, 2));
  EXPECT_EQ(cc_.Loads(), 3);
  TearDown();
  EXPECT_EQ(provider_.Count("InitIPTables"), 1);
  EXPECT_GE(LogCapture::Count(logs.Text(), "received same connector tunnel configuration"), 2);
}

TEST_F(TasksTest, EmptyFirstAnswerEqualsInitialRecord) {
  LogCapture logs;
  FakeSSH ssh;
  ctx_.ssh = &ssh;
  cc_.Script({SatelliteTunnelConfig{}});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return cc_.Loads() >= 1; }));
  TearDown();
  EXPECT_TRUE(provider_.Calls().empty());
  EXPECT_TRUE(ssh.Keys().empty());
  EXPECT_FALSE(trigger_.TakeUntil(std::chrono::steady_clock::now(), {}));
  EXPECT_EQ(LogCapture::Count(logs.Text(), "received same connector tunnel configuration"), 1);
}

TEST_F(TasksTest, HealthyAbsentVersusFalseIsANewConfiguration) {
  ctx_.periods.poll = 20ms;
  auto absent = SampleConfig();
  auto is_false = SampleConfig();
  (*is_false.AccessTiers)[0].Healthy = false;
  cc_.Script({absent, is_false});
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Advance(20ms, 2));
  EXPECT_EQ(provider_.Count("InitIPTables"), 2);
}

// A failed apply leaves the tunnel down; the same configuration is applied again at the next
// pass, at each tick or request until it works, and once it works it counts as received.
TEST_F(TasksTest, FailedApplyIsRetriedAtTheNextPass) {
  LogCapture logs;
  ReportTrigger poll;
  ctx_.poll_trigger = &poll;
  provider_.FailOn("SetConnectorConfig", "device busy");
  cc_.Script({SampleConfig()});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return provider_.Count("SetConnectorConfig") == 1; }));
  // The hour-long tick is far away: a request for a pass applies it again.
  EXPECT_TRUE(poll.TryPut());
  ASSERT_TRUE(Eventually([&] { return provider_.Count("SetConnectorConfig") == 2; }));
  EXPECT_EQ(provider_.Count("Up(1)"), 0);
  EXPECT_FALSE(trigger_.TakeUntil(std::chrono::steady_clock::now(), {}));

  provider_.Heal("SetConnectorConfig");
  EXPECT_TRUE(Eventually([&] { return poll.TryPut(); }));
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 1; }));
  EXPECT_TRUE(trigger_.TakeUntil(std::chrono::steady_clock::now() + 5s, {}));
  EXPECT_TRUE(Eventually([&] { return poll.TryPut(); }));
  ASSERT_TRUE(Eventually([&] { return cc_.Loads() == 4; }));
  TearDown();
  EXPECT_EQ(provider_.Count("InitIPTables"), 3);
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "device busy"), 2);
  EXPECT_EQ(LogCapture::Count(text, "received same connector tunnel configuration"), 1);
}

// After a failed apply the previous configuration is gone from the host too: a command center
// that goes back to it gets it applied, not "received same".
TEST_F(TasksTest, AfterAFailedApplyThePreviousConfigurationIsAppliedAgain) {
  LogCapture logs;
  ctx_.periods.poll = 20ms;
  provider_.on_call = [this, n = 0](const std::string& call) mutable {
    // The second apply, that of cfg-2, fails in its last step.
    if (call == "InitIPTables" && ++n == 2) provider_.FailOn("Up(1)", "no route");
    if (call == "InitIPTables" && n == 3) provider_.Heal("Up(1)");
  };
  cc_.Script({SampleConfig("cfg-1"), SampleConfig("cfg-2"), SampleConfig("cfg-1")});
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Advance(20ms, 2));
  ASSERT_TRUE(Advance(20ms, 2));
  EXPECT_EQ(provider_.Count("InitIPTables"), 3);
  EXPECT_EQ(provider_.Count("PingAccessTiers"), 2);
  TearDown();
  EXPECT_EQ(provider_.Count("Up(1)"), 3);
  EXPECT_EQ(LogCapture::Count(logs.Text(), "no route"), 1);
}

// The provider's own check judges the configurations below; its control client is never asked.
class UnusedWg final : public tunnel::WgControl {
public:
  util::Status Close() override { return {}; }
  util::Result<std::vector<tunnel::Device>> Devices() override { return util::Fail("unused"); }
  util::Result<tunnel::Device> Device(std::string_view) override { return util::Fail("unused"); }
  util::Status ConfigureDevice(std::string_view, const tunnel::DeviceConfig&) override {
    return util::Fail("unused");
  }
};

tunnel::Key FilledKey(std::uint8_t fill) {
  tunnel::Key::Bytes bytes;
  bytes.fill(fill);
  return tunnel::Key(bytes);
}

std::string PublicOf(std::uint8_t fill) {
  return tunnel::KeyText(*tunnel::PublicKeyOf(FilledKey(fill)));
}

SatelliteTunnelConfig WorkingConfig() {
  SatelliteTunnelConfig c = SampleConfig("cfg-working");
  c.WireguardPrivateKey = tunnel::KeyText(FilledKey(7));
  c.Keepalive = 25;
  c.CIDRs = std::vector<std::string>{};
  AccessTier first;
  first.AccessTierID = "at-1";
  first.WireguardPublicKey = PublicOf(1);
  first.Endpoint = "192.0.2.10:51820";
  first.AllowedIPs = "10.1.0.0/24";
  AccessTier second = first;
  second.AccessTierID = "at-2";
  second.WireguardPublicKey = PublicOf(2);
  second.Endpoint = "tier.example:51821";
  second.AllowedIPs = "10.2.0.0/24";
  c.AccessTiers = std::vector<AccessTier>{first, second};
  return c;
}

struct RefusedConfig {
  const char* name;
  std::function<void(SatelliteTunnelConfig&)> change;
  std::string error;  // the one line logged for it, as the failed apply logged it
};

class RefusedConfigTest : public TasksTest, public ::testing::WithParamInterface<RefusedConfig> {};

// One bad field used to tear the working tunnel down and then fail. Now the configuration is
// checked first: the running tunnel is not touched, the error is logged, and the next pass
// tries the configuration again.
TEST_P(RefusedConfigTest, KeepsTheRunningTunnelAndTriesAgainAtTheNextPass) {
  const RefusedConfig& c = GetParam();
  tunnel::ProviderOptions options;
  options.host.lookupHost = [](const std::string& host) -> util::Result<std::vector<std::string>> {
    if (host == "tier.example") return std::vector<std::string>{"192.0.2.20"};
    return util::Errorf("lookup %s: Name or service not known", host);
  };
  tunnel::provider judge(nullptr, std::make_unique<UnusedWg>(), std::move(options));
  provider_.check = [&judge](auto config) { return judge.CheckConnectorConfig(config); };

  SatelliteTunnelConfig bad = WorkingConfig();
  bad.ID = "cfg-bad";
  c.change(bad);
  LogCapture logs;
  ReportTrigger poll;
  ctx_.poll_trigger = &poll;
  cc_.Script({WorkingConfig(), bad});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 1; }));
  EXPECT_TRUE(trigger_.TakeUntil(std::chrono::steady_clock::now() + 5s, {}));
  const auto running = provider_.GetConnectorConfig();
  provider_.ClearCalls();

  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_TRUE(Eventually([&] { return poll.TryPut(); }));
    ASSERT_TRUE(Eventually([&] { return provider_.Count("CheckConnectorConfig") == pass; }));
  }
  // Ends the task once its pass is over, so that every line of it is written.
  TearDown();

  EXPECT_EQ(provider_.Calls(), std::vector<std::string>(3, "CheckConnectorConfig"));
  EXPECT_EQ(provider_.GetConnectorConfig(), running);
  EXPECT_FALSE(trigger_.TakeUntil(std::chrono::steady_clock::now(), {}));
  const std::string text = logs.Text();
  EXPECT_EQ(LogCapture::Count(text, "[EROR] (connector.handleConnectorConfig"), 3) << text;
  EXPECT_EQ(LogCapture::Count(text, ") " + c.error + "\n"), 3) << text;
  EXPECT_EQ(LogCapture::Count(text, "received same connector tunnel configuration"), 0);
  EXPECT_EQ(text.find(tunnel::KeyText(FilledKey(7))), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConfigTest,
    ::testing::Values(
        RefusedConfig{"PrivateKeyWithLineFeed",
                      [](SatelliteTunnelConfig& c) { c.WireguardPrivateKey += "\n"; },
                      "wireguard private key: invalid wireguard key: want base64 of 32 bytes (44 "
                      "characters), got 45 characters, white space before or after the key"},
        RefusedConfig{"OneTiersPublicKey",
                      [](SatelliteTunnelConfig& c) {
                        (*c.AccessTiers)[1].WireguardPublicKey.pop_back();
                      },
                      "access tier \"at-2\" public key: invalid wireguard key: want base64 of 32 "
                      "bytes (44 characters), got 43 characters"},
        RefusedConfig{"AllowedIPPrefix99",
                      [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].AllowedIPs = "10.1.0.0/99"; },
                      "invalid allowed IP \"10.1.0.0/99\": invalid prefix length"},
        RefusedConfig{"TunnelIPNotAnAddress",
                      [](SatelliteTunnelConfig& c) { c.TunnelIPAddress = "100.64.0.256"; },
                      "invalid tunnel IP address \"100.64.0.256\": not an IP address"},
        RefusedConfig{"EndpointNameDoesNotResolve",
                      [](SatelliteTunnelConfig& c) {
                        (*c.AccessTiers)[1].Endpoint = "nowhere.example:51821";
                      },
                      "lookup nowhere.example: Name or service not known"},
        RefusedConfig{"KeepaliveHuge", [](SatelliteTunnelConfig& c) { c.Keepalive = 1000000000000; },
                      "peer " + PublicOf(1) + ": persistent keepalive 1000000000000s out of range "
                      "0s..65535s"},
        RefusedConfig{"KeepaliveNegative", [](SatelliteTunnelConfig& c) { c.Keepalive = -5; },
                      "peer " + PublicOf(1) + ": persistent keepalive -5s out of range 0s..65535s"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TasksTest, FetchErrorsAreLoggedEachPassAndNothingChanges) {
  LogCapture logs;
  ctx_.periods.poll = 20ms;
  cc_.Script({util::Fail("response status code 500, body oops")});
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Advance(20ms, 2));
  ASSERT_TRUE(Advance(20ms, 2));
  EXPECT_EQ(cc_.Loads(), 3);
  TearDown();
  EXPECT_TRUE(provider_.Calls().empty());
  EXPECT_GE(LogCapture::Count(logs.Text(), "response status code 500, body oops"), 3);
  // What to do is said after the first failure only.
  EXPECT_EQ(LogCapture::Count(logs.Text(), "no tunnel until the command center answers"), 1);
}

TEST_F(TasksTest, PollRequestFetchesAtOnceAndAppliesTheChange) {
  ReportTrigger poll;
  ctx_.poll_trigger = &poll;
  auto second = SampleConfig("cfg-2");
  cc_.Script({SampleConfig(), second});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 1; }));
  EXPECT_EQ(cc_.Loads(), 1);  // the hour-long tick is far away
  EXPECT_TRUE(poll.TryPut());
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 2; }));
  EXPECT_EQ(cc_.Loads(), 2);
  EXPECT_EQ(provider_.Count("InitIPTables"), 2);
  TearDown();  // the task waits on `poll`, which ends with this scope
}

// The first fetch answers; every later one hangs until released, as a pass stuck in a call
// that never returns.
class HangingCommandCenter : public FakeCommandCenter {
public:
  util::Result<SatelliteTunnelConfig> LoadConnectorConfig(const Config& config) override {
    auto answer = FakeCommandCenter::LoadConnectorConfig(config);
    if (Loads() == 1) return answer;
    std::unique_lock lock(hang_mu_);
    hanging_ = true;
    hang_cv_.notify_all();
    hang_cv_.wait(lock, [this] { return released_; });
    return answer;
  }
  bool Hanging() {
    std::lock_guard lock(hang_mu_);
    return hanging_;
  }
  void Release() {
    std::lock_guard lock(hang_mu_);
    released_ = true;
    hang_cv_.notify_all();
  }

private:
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  bool hanging_ = false, released_ = false;
};

TEST_F(TasksTest, PollLoopSaysItIsAliveWhileWaitingAndFallsSilentWhileAPassHangs) {
  HangingCommandCenter cc;
  cc.Script({SampleConfig()});
  ReportTrigger poll;
  std::atomic<int> alive{0};
  ctx_.command_center = &cc;
  ctx_.poll_trigger = &poll;
  ctx_.alive = [&] { ++alive; };
  ctx_.alive_period = 2ms;
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  // Also when an assertion below fails: the task must not hang on, or outlive, what it uses.
  auto finish = [&] {
    cc.Release();
    TearDown();
  };
  struct AtExit {
    decltype(finish)& f;
    ~AtExit() { f(); }
  } at_exit{finish};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Advance(2ms, 2));
  EXPECT_GE(alive.load(), 10);
  EXPECT_EQ(cc.Loads(), 1);  // waking up to say so is not a poll: the hour-long tick holds

  EXPECT_TRUE(poll.TryPut());
  ASSERT_TRUE(Eventually([&] { return cc.Hanging(); }));
  const int before = alive.load();
  ASSERT_TRUE(Advance(50ms, 1));  // 25 periods; only the pings' thread still waits
  EXPECT_EQ(alive.load(), before);

  cc.Release();
  EXPECT_TRUE(Eventually([&] { return alive.load() > before; }));
}

TEST_F(TasksTest, PollLoopStaysQuietWhenNobodyWatches) {
  ReportTrigger poll;
  std::atomic<int> alive{0};
  ctx_.poll_trigger = &poll;
  ctx_.alive = [&] { ++alive; };  // no period: the manager does not watch
  ctx_.periods.poll = 5ms;
  cc_.Script({SampleConfig()});
  Start(pollConfigTask);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Advance(5ms, 2));
  ASSERT_TRUE(Advance(5ms, 2));
  EXPECT_EQ(cc_.Loads(), 3);
  TearDown();
  EXPECT_EQ(alive.load(), 0);
}

// A shutdown during an apply cuts it short within the step it came in: that step ends at once
// (the provider's steps are stopped), no later step runs, the teardown waits for the build to
// return, and no apply builds after it.
class ShutdownDuringApply : public TasksTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShutdownDuringApply, EndsTheBuildAtThatStepAndNoApplyBuildsAfterIt) {
  const std::string step = GetParam();
  LogCapture logs;
  ApplyGate gate;
  ReportTrigger poll;
  ctx_.apply_gate = &gate;
  ctx_.poll_trigger = &poll;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  provider_.on_call = [&, first = true](const std::string& call) mutable {
    if (call == step && first) {
      first = false;
      entered.set_value();
      released.wait();
    }
  };
  cc_.Script({SampleConfig(), SampleConfig("cfg-2")});
  Start(pollConfigTask);
  entered.get_future().wait();

  std::vector<std::string> at_teardown;
  std::jthread shutdown([&] {
    auto hold = gate.Stop(&provider_);
    at_teardown = provider_.Calls();  // the teardown would run here
  });
  // The teardown asks for the gate while the step runs; it gets it once the build has returned.
  ASSERT_TRUE(Eventually([&] { return gate.Stopping(); }));
  release.set_value();
  shutdown.join();
  std::erase(at_teardown, "StopApplying");  // recorded while the step still ran
  ASSERT_FALSE(at_teardown.empty());
  EXPECT_EQ(at_teardown.back(), step) << "a step ran after the shutdown began";
  EXPECT_EQ(provider_.Count("StopApplying"), 1);
  EXPECT_EQ(provider_.Count("Up(1)"), step == "Up(1)" ? 1 : 0);

  EXPECT_TRUE(poll.TryPut());  // a changed configuration after the shutdown began
  // Text() ends logging, so it is read once the pass is over; the task uses `poll` and `gate`,
  // so it is stopped before they go.
  const bool fetched = Eventually([&] { return cc_.Loads() == 2; });
  TearDown();
  ASSERT_TRUE(fetched);
  const std::string text = logs.Text();
  // The cut apply and the refused one each say so; the stopped step is no error.
  EXPECT_EQ(LogCapture::Count(text, "configuration not applied"), 2) << text;
  EXPECT_EQ(LogCapture::Count(text, "tunnel set-up stopped"), 0) << text;
  EXPECT_EQ(provider_.Count("InitIPTables"), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, ShutdownDuringApply,
                         ::testing::Values("CreateWg(1)", "SetConnectorConfig", "Up(1)"),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::erase_if(name, [](char c) { return c == '(' || c == ')'; });
                           return name;
                         });

// Pinging many silent tiers after an apply takes minutes; a request for a pass meanwhile is served
// at once, and the report waits for the pings.
TEST_F(TasksTest, APollRequestDoesNotWaitForThePingsOfTheLastApply) {
  ReportTrigger poll;
  ctx_.poll_trigger = &poll;
  std::promise<void> pinging;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  provider_.on_call = [&, first = true](const std::string& call) mutable {
    if (call == "PingAccessTiers" && first) {
      first = false;
      pinging.set_value();
      released.wait();
    }
  };
  cc_.Script({SampleConfig(), SampleConfig("cfg-2")});
  Start(pollConfigTask);
  pinging.get_future().wait();

  EXPECT_TRUE(poll.TryPut());
  const bool applied_meanwhile = Eventually([&] { return provider_.Count("Up(1)") == 2; });
  const bool reported_early = trigger_.TakeUntil(std::chrono::steady_clock::now(), {});
  release.set_value();
  EXPECT_TRUE(applied_meanwhile) << "the second apply waited for the first apply's pings";
  EXPECT_FALSE(reported_early) << "the report did not wait for the pings";
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 2; }));
  EXPECT_TRUE(trigger_.TakeUntil(std::chrono::steady_clock::now() + 5s, {}));
  TearDown();
}

TEST_F(TasksTest, WithoutSSHServiceTheCAKeyGoesNowhere) {
  cc_.Script({SampleConfig()});
  Start(pollConfigTask);
  ASSERT_TRUE(Eventually([&] { return provider_.Count("PingAccessTiers") == 1; }));
}

TEST_F(TasksTest, ReportWaitsForAConfiguration) {
  ctx_.periods.report = 10ms;
  Start(peerStatusReportTask);
  ASSERT_TRUE(Settled(1));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Advance(10ms, 1));
  EXPECT_EQ(cc_.Reports(), 0);
  EXPECT_EQ(provider_.Count("Status"), 0);
}

TEST_F(TasksTest, TwoTriggersBeforeTheReportWakesGiveOneReport) {
  ASSERT_TRUE(provider_.SetConnectorConfig(std::make_shared<SatelliteTunnelConfig>()));
  EXPECT_TRUE(trigger_.TryPut());
  EXPECT_FALSE(trigger_.TryPut());  // the writer never waits; the second value is dropped
  Start(peerStatusReportTask);
  ASSERT_TRUE(Eventually([&] { return cc_.Reports() == 1; }));
  ASSERT_TRUE(Settled(1));
  EXPECT_EQ(cc_.Reports(), 1);
  std::lock_guard lock(cc_.mu_);
  EXPECT_EQ(cc_.last_version_, "1.3.0");
  EXPECT_EQ(cc_.last_host_.Name, "host");
  ASSERT_TRUE(cc_.last_peers_.has_value());
}

TEST_F(TasksTest, StatusFailureStillSendsReportWithAbsentPeers) {
  LogCapture logs;
  ctx_.periods.report = 20ms;
  ASSERT_TRUE(provider_.SetConnectorConfig(std::make_shared<SatelliteTunnelConfig>()));
  provider_.FailOn("Status", "no such device");
  cc_.report_result_ = util::Fail("response status code 503, body down");
  Start(peerStatusReportTask);
  ASSERT_TRUE(Settled(1));
  ASSERT_TRUE(Advance(20ms, 1));
  ASSERT_TRUE(Advance(20ms, 1));
  EXPECT_EQ(cc_.Reports(), 2);
  TearDown();
  {
    std::lock_guard lock(cc_.mu_);
    EXPECT_FALSE(cc_.last_peers_.has_value());
  }
  const std::string text = logs.Text();
  EXPECT_GE(LogCapture::Count(text, "[WARN] (connector.peerStatusReportTask"), 4);
  EXPECT_NE(text.find("no such device"), std::string::npos);
}

TEST_F(TasksTest, PingTaskPingsAtOnceAndOnEveryTick) {
  ctx_.periods.ping = 20ms;
  Start(pingTask);
  ASSERT_TRUE(Settled(1));
  ASSERT_TRUE(Advance(20ms, 1));
  ASSERT_TRUE(Advance(20ms, 1));
  EXPECT_EQ(provider_.Count("PingAccessTiers"), 3);
}

TEST(Ticker, KeepsRhythmAndHoldsOneTick) {
  const auto t0 = SteadyClock::time_point{};
  Ticker t(10s, t0);
  EXPECT_EQ(t.Next(), t0 + 10s);
  t.Take(t0 + 10s);
  EXPECT_EQ(t.Next(), t0 + 20s);
  // A pass ran from 20 s to 45 s: the ticks at 30 s and 40 s fell in it. One is held (Next is in
  // the past, so the next pass starts at once), taking it skips the other.
  t.Take(t0 + 20s);
  EXPECT_EQ(t.Next(), t0 + 30s);
  t.Take(t0 + 45s);
  EXPECT_EQ(t.Next(), t0 + 50s);
}

}  // namespace
}  // namespace zorlin::connector
