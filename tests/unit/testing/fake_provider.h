/*
 * Stands in for tunnel::Provider. Each method passes its name, with any index, through Record,
 * which appends it to the call list and the journal, returns the message FailOn set for that exact
 * string, and then runs on_call. CreateWg, Up and SetConnectorConfig also go through Applying, so
 * after StopApplying they fail with ECANCELED even though they are still recorded. One mutex
 * guards the calls, the failures, the active config and the flags.
 */
#pragma once

// A scripted tunnel provider: records every call in order and fails the operations it is told to.
// After StopApplying, the apply steps fail as the real provider's do.

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/provider.h"

namespace zorlin::testing {

class FakeProvider : public tunnel::Provider {
public:
  util::Status CheckConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) override {
    // judge is copied under the lock and called after the lock is released, so a check function
    // can call back into the fake without blocking on mu_.
    std::function<util::Status(std::shared_ptr<const servicetunnel::SatelliteTunnelConfig>)> judge;
    {
      std::lock_guard lock(mu_);
      checked.push_back(config);
      judge = check;
    }
    // A FailOn entry for CheckConnectorConfig wins over check. The config has already been added
    // to checked either way.
    if (auto s = Record("CheckConnectorConfig"); !s) return s;
    return judge ? judge(config) : util::Status{};
  }
  util::Status Close() override { return Record("Close"); }
  util::Status CreateWg(int i) override {
    return Applying(Record("CreateWg(" + std::to_string(i) + ")"));
  }
  util::Status DeleteWg(int i) override { return Record("DeleteWg(" + std::to_string(i) + ")"); }
  util::Result<std::vector<tunnel::DeviceDescription>> Devices() override {
    (void)Record("Devices");
    return std::vector<tunnel::DeviceDescription>{};
  }
  util::Status Down(int i) override { return Record("Down(" + std::to_string(i) + ")"); }
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> GetConnectorConfig() override {
    std::lock_guard lock(mu_);
    return active_;
  }
  util::Status InitIPTables() override { return Record("InitIPTables"); }
  bool IsUSWGDeviceSet() override {
    std::lock_guard lock(mu_);
    return uswg_device_set;
  }
  void PingAccessTiers() override { (void)Record("PingAccessTiers"); }
  void RemoveObsoleteIptablesRules() override { (void)Record("RemoveObsoleteIptablesRules"); }
  util::Status SetConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) override {
    // active_ changes only when the call succeeds, so after a scripted failure or after
    // StopApplying, GetConnectorConfig still returns the last config that was applied.
    auto s = Applying(Record("SetConnectorConfig"));
    std::lock_guard lock(mu_);
    if (s) active_ = config;
    return s;
  }
  bool IsUserMode() override {
    std::lock_guard lock(mu_);
    return user_mode;
  }
  void SetUserMode() override {
    (void)Record("SetUserMode");
    std::lock_guard lock(mu_);
    user_mode = true;
  }
  util::Result<tunnel::PeerStatusList> Status() override {
    // Status is the only reader here that turns a scripted failure into an error result; Devices
    // and Wg ignore theirs and return empty lists.
    if (auto s = Record("Status"); !s) return std::unexpected(s.error());
    return tunnel::PeerStatusList(std::vector<servicetunnel::SatellitePeerStatus>{});
  }
  util::Status Up(int i) override { return Applying(Record("Up(" + std::to_string(i) + ")")); }
  // The flag is set before the call is recorded, so an on_call hook that runs for StopApplying
  // already sees the apply steps failing.
  void StopApplying() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    (void)Record("StopApplying");
  }
  util::Result<std::vector<tunnel::WgStatus>> Wg() override {
    (void)Record("Wg");
    return std::vector<tunnel::WgStatus>{};
  }

  // The key must match the recorded string exactly, index included, for example "Up(0)". Calling
  // FailOn again for the same call replaces the message.
  void FailOn(const std::string& call, const std::string& message) {
    std::lock_guard lock(mu_);
    failures_[call] = message;
  }
  void Heal(const std::string& call) {
    std::lock_guard lock(mu_);
    failures_.erase(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts exact matches only: "Up" does not count "Up(1)".
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Judges what CheckConnectorConfig is given once FailOn has not; none: everything passes.
  // Set before the provider is used.
  std::function<util::Status(std::shared_ptr<const servicetunnel::SatelliteTunnelConfig>)> check;
  // The records CheckConnectorConfig was given, in order.
  std::vector<std::shared_ptr<const servicetunnel::SatelliteTunnelConfig>> checked;
  bool uswg_device_set = false;
  bool user_mode = false;
  // Called after each call is recorded, outside the fake's lock; a test may block in it.
  std::function<void(const std::string&)> on_call;
  // Also receives every call, for a provider the code under test owns and destroys.
  std::shared_ptr<std::vector<std::string>> journal;

private:
  util::Status Applying(util::Status recorded) {
    std::lock_guard lock(mu_);
    // The stop error takes the place of any FailOn failure, and the call stays recorded.
    if (stopped_) return util::Fail(util::Error("tunnel set-up stopped", ECANCELED));
    return recorded;
  }
  util::Status Record(const std::string& call) {
    util::Status result;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (journal) journal->push_back(call);
      // If there is no entry, result stays a default Status, which the callers treat as success.
      if (auto it = failures_.find(call); it != failures_.end()) result = util::Fail(it->second);
    }
    if (on_call) on_call(call);
    return result;
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> active_;
};

}  // namespace zorlin::testing
