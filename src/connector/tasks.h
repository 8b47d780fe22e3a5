#pragma once

// The three periodic tasks that drive the daemon: poll the command center and apply a changed
// configuration, report the peers' status, and ping the access tiers.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "connector/config.h"
#include "connector/schedule.h"
#include "servicetunnel/satellite.h"
#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::connector {

// The command center as the tasks use it; the real one speaks HTTP, tests script it.
class CommandCenter {
public:
  virtual ~CommandCenter() = default;
  virtual util::Result<servicetunnel::SatelliteTunnelConfig> LoadConnectorConfig(
      const Config& config) = 0;
  virtual util::Status ReportStatus(const Config& config, const std::string& version,
                                    const servicetunnel::HostInfo& host,
                                    const tunnel::PeerStatusList& peers) = 0;
};

// The part of the example SSH service the poll task hands the CA key to.
class SSHConfigReceiver {
public:
  virtual ~SSHConfigReceiver() = default;
  virtual void UpdateSSHConfig(const std::string& ca_public_key) = 0;
};

// Orders an apply and the daemon's shutdown teardown, which run on different threads: the
// teardown waits for an apply that is building, and no apply builds once the teardown began.
// Without it a shutdown during an apply removed chains the apply then created again, and the
// process ended with them on the host.
class ApplyGate {
public:
  // Runs `build` unless the shutdown has begun. False when it did not run.
  template <class F>
  bool RunUnlessStopping(F&& build) {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return false;
    build();
    return true;
  }

  // Marks the shutdown and stops the provider's apply steps, so that an apply that is building
  // ends within a step rather than running to its end; then waits for it. Applies wait while the
  // returned lock is held and then do nothing.
  std::unique_lock<std::mutex> Stop(tunnel::Provider* provider) {
    stopping_.store(true);
    if (provider != nullptr) provider->StopApplying();
    std::unique_lock lock(mu_);
    return lock;
  }

  // Whether the shutdown has begun; a build asks between its steps.
  bool Stopping() const { return stopping_.load(); }

private:
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
};

struct HostInfoResult {
  std::string name;
  std::optional<std::vector<std::string>> addresses;
  util::Status status;
};

struct TaskPeriods {
  std::chrono::steady_clock::duration poll = std::chrono::seconds(600);
  std::chrono::steady_clock::duration report = std::chrono::seconds(180);
  std::chrono::steady_clock::duration ping = std::chrono::seconds(120);
};

// What the tasks share beyond the provider; each task takes its own copy of the configuration.
struct TaskContext {
  Config config;
  tunnel::Provider* provider = nullptr;
  CommandCenter* command_center = nullptr;
  SSHConfigReceiver* ssh = nullptr;  // none when the example services are disabled
  ReportTrigger* report_trigger = nullptr;
  // SIGHUP puts here: the poll task then fetches at once instead of at its next tick. Optional.
  ReportTrigger* poll_trigger = nullptr;
  ApplyGate* apply_gate = nullptr;  // none in tests that never shut down
  std::function<HostInfoResult()> host_info;
  TaskPeriods periods;
  TaskClock* clock = &SystemTaskClock();
  // Told that the poll loop is alive: before each pass and, while it waits for the next one, at
  // least once per `alive_period`. A pass that hangs stops the calls, which is how a watching
  // service manager notices. None, or a zero period: nobody watches.
  std::function<void()> alive;
  SteadyClock::duration alive_period{};
};

// Each runs until `stop` is requested; the daemon never requests it.
void pollConfigTask(const TaskContext& ctx, std::stop_token stop = {});
void peerStatusReportTask(const TaskContext& ctx, std::stop_token stop = {});
void pingTask(const TaskContext& ctx, std::stop_token stop = {});

// Pings the access tiers of the configuration just applied, then asks for a report.
void pingThenReport(const TaskContext& ctx);

// Tears the previous set-up down and applies `config`, stopping at the first failure. False when
// it was not applied, for a failure or because the shutdown has begun. The pings and the report
// that follow an apply are pingThenReport's.
bool handleConnectorConfig(const TaskContext& ctx,
                           const servicetunnel::SatelliteTunnelConfig& config);

}  // namespace zorlin::connector
