#pragma once

// The three periodic tasks that drive the daemon: poll the command center and apply a changed
// configuration, report the peers' status, and ping the access tiers.

#include <chrono>
#include <functional>
#include <memory>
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
  std::function<HostInfoResult()> host_info;
  TaskPeriods periods;
};

// Each runs until `stop` is requested; the daemon never requests it.
void pollConfigTask(const TaskContext& ctx, std::stop_token stop = {});
void peerStatusReportTask(const TaskContext& ctx, std::stop_token stop = {});
void pingTask(const TaskContext& ctx, std::stop_token stop = {});

// Tears the previous set-up down and applies `config`, stopping at the first failure.
void handleConnectorConfig(const TaskContext& ctx,
                           const servicetunnel::SatelliteTunnelConfig& config);

}  // namespace zorlin::connector
