/*
 * Builds and runs the host's tunnel provider: it resolves the iptables, ip and sysctl programs,
 * opens the WireGuard control client, and starts on the kernel device backend, which SetUserMode
 * can swap for a userspace one. mu_ guards the backend and the active configuration, nameMu_ the
 * current device name and statusLock_ the transfer counts kept between status reports. Host
 * commands go through RunResolved, so an ip or sysctl program missing from PATH fails each run
 * instead of construction. Batch route runs and iptables restores carry applyStop_'s token, so
 * StopApplying can kill them mid-run.
 */
#include "tunnel/provider.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/panic.h"
#include "tunnel/ping.h"
#include "tunnel/provider_impl.h"
#include "tunnel/status.h"
#include "tunnel/wgctrl.h"
#include "util/message_format.h"
#include "util/proc.h"

namespace zorlin::tunnel {

namespace {

// Each ping has its own socket and waits at most its limit.
constexpr std::size_t kPingsAtOnce = 32;

// Adapts Client to WgControl by forwarding each call; Open is not part of the interface, so
// OpenWgControl calls it before handing the object out.
class ClientControl final : public WgControl {
public:
  explicit ClientControl(std::string socket_dir) : client_(std::move(socket_dir)) {}

  util::Status Open() { return client_.Open(); }
  util::Status Close() override { return client_.Close(); }
  util::Result<std::vector<tunnel::Device>> Devices() override { return client_.Devices(); }
  util::Result<tunnel::Device> Device(std::string_view name) override {
    return client_.Device(name);
  }
  util::Status ConfigureDevice(std::string_view name, const DeviceConfig& config) override {
    return client_.ConfigureDevice(name, config);
  }

private:
  Client client_;
};

// Stands in for a userspace backend the provider was made without: it can make no device, and
// deletes and lists links as the kernel backend does.
class UnavailableUserspaceBackend final : public DeviceBackend {
public:
  // Deleting and listing go to a kernel backend built on the same host hooks, so links made
  // earlier can still be removed after the switch to user mode.
  explicit UnavailableUserspaceBackend(BackendHost host)
      : links_(NewKernelBackend(std::move(host))) {}
  bool Userspace() const override { return true; }
  util::Status Create(const DeviceRequest&, std::string&) override {
    return util::Fail("userspace wireguard device not available");
  }
  util::Status Delete(const std::string& name) override { return links_->Delete(name); }
  util::Result<std::vector<std::string>> List() override { return links_->List(); }
  bool HoldsDevice() const override { return false; }
  // Reporting kNothingHeld makes provider::Close close the control client itself.
  Closed Close() override { return Closed::kNothingHeld; }

private:
  const std::unique_ptr<DeviceBackend> links_;
};

// With replace_peers set, each ConfigureDevice replaces the device's peer list rather than adding
// to it.
DeviceConfig InitialWireguardConfig() {
  DeviceConfig config;
  config.replace_peers = true;
  return config;
}

}  // namespace

// Index 0 gives "wg0"; no range is checked, so -1 gives "wg-1".
std::string InterfaceName(int index) { return util::Sprintf("wg%d", index); }

util::Result<std::unique_ptr<WgControl>> OpenWgControl(std::string socket_dir) {
  auto client = std::make_unique<ClientControl>(std::move(socket_dir));
  if (auto s = client->Open(); !s) return std::unexpected(s.error());
  return std::unique_ptr<WgControl>(std::move(client));
}

// Only a missing iptables fails here; the ip and sysctl lookups are kept as results and fail when
// a command first runs.
util::Result<std::unique_ptr<Provider>> NewProvider(ProviderOptions options) {
  auto iptables = util::LookPath(options.iptablesName);
  if (!iptables) return std::unexpected(iptables.error());

  // A supplied openClient replaces the default client and socket directory entirely.
  auto client = options.openClient ? options.openClient() : OpenWgControl(options.socketDir);
  if (!client) {
    log::Error("failed to instantiate wireguard client: %s", client.error());
    return std::unexpected(client.error());
  }
  return std::make_unique<provider>(std::make_unique<ipt::IPTBL>(*iptables), std::move(*client),
                                    std::move(options));
}

provider::provider(std::unique_ptr<ipt::IPTBL> ipter, std::unique_ptr<WgControl> wgClient,
                   ProviderOptions options)
    : ipter_(std::move(ipter)),
      wgClient_(std::move(wgClient)),
      wireguardConfig_(InitialWireguardConfig()),
      options_(std::move(options)),
      ipPath_(util::LookPath(options_.ipName)),
      sysctlPath_(util::LookPath(options_.sysctlName)) {
  // Assigned in the body, after wgClient_ is set, because the host hooks' device listing calls
  // wgClient_ through the captured this.
  backend_ = options_.kernelBackend(backendHost());
}

provider::~provider() = default;

namespace {

util::RunResult RunResolved(const util::Result<std::string>& path,
                            const std::vector<std::string>& args, util::RunOptions options) {
  // No process is started: the result has empty output and the lookup's error.
  if (!path) return util::RunResult{.output = {}, .status = std::unexpected(path.error())};
  return util::Run(*path, args, options);
}

util::RunResult RunResolved(const util::Result<std::string>& path,
                            const std::vector<std::string>& args,
                            std::chrono::nanoseconds deadline) {
  // These single commands take no stop token, so Down and the other teardown steps keep working
  // after StopApplying.
  return RunResolved(path, args, util::RunOptions{.deadline = deadline, .input = {}, .stop = {}});
}

// A route is one netlink request; thousands take ip a fraction of a second, and a slow host still
// gets a single command's deadline and this much more for each line.
constexpr std::chrono::milliseconds kBatchPerLine{1};

}  // namespace

util::RunResult provider::runIp(const std::vector<std::string>& args) const {
  return RunResolved(ipPath_, args, options_.hostCommandDeadline);
}

// The deadline grows with the line count: a 10 s command deadline and 2000 routes give 10 s + 2000
// × 1 ms = 12 s.
util::RunResult provider::runIpBatch(std::string lines, std::size_t count) const {
  return RunResolved(
      ipPath_, {"-batch", "-"},
      util::RunOptions{
          .deadline = options_.hostCommandDeadline + kBatchPerLine * static_cast<long>(count),
          .input = std::move(lines),
          .stop = applyStop_.get_token()});
}

// Masquerades only the first count networks, all in one nat restore; Up relies on this to add
// rules just for routed networks, so count must not exceed cidrs.size().
ipt::Output provider::masquerade(const std::vector<std::string>& cidrs, std::size_t count) const {
  if (!ipter_ || count == 0) return {};
  std::vector<std::vector<std::string>> rules;
  rules.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rules.push_back({"-A", kPostChain, "-s", cidrs[i], "-j", "MASQUERADE"});
  }
  return ipter_->Restore("nat", rules, applyStop_.get_token());
}

// A stop request cannot be withdrawn, so from here on every applying() check fails for the rest of
// the provider's life.
void provider::StopApplying() { applyStop_.request_stop(); }

util::Status provider::applying() const {
  // The ECANCELED errno is what WasStopped looks for, so callers can tell a stop from a real
  // failure.
  if (applyStop_.stop_requested()) return util::Fail(util::Error("tunnel set-up stopped", ECANCELED));
  return {};
}

util::RunResult provider::runSysctl(const std::vector<std::string>& args) const {
  return RunResolved(sysctlPath_, args, options_.hostCommandDeadline);
}

// Both hooks capture this, so any backend built from them must not outlive the provider.
BackendHost provider::backendHost() {
  return BackendHost{
      .runIp = [this](const std::vector<std::string>& args) { return runIp(args); },
      .listDevices = [this]() -> util::Result<std::vector<std::string>> {
        auto devices = wgClient_->Devices();
        if (!devices) return std::unexpected(devices.error());
        std::vector<std::string> names;
        names.reserve(devices->size());
        for (const auto& d : *devices) names.push_back(d.name);
        return names;
      },
  };
}

// A separate lock lets Status and Up read the name without taking mu_.
std::string provider::currentDeviceName() const {
  std::lock_guard lock(nameMu_);
  return deviceName_;
}

void provider::setDeviceName(std::string name) {
  std::lock_guard lock(nameMu_);
  deviceName_ = std::move(name);
}

// The control client is closed here only when the backend held nothing; after kAlreadyClosed
// nothing is closed or logged again.
util::Status provider::Close() {
  util::Status result;
  {
    std::unique_lock lock(mu_);
    switch (backend_->Close()) {
      case DeviceBackend::Closed::kAlreadyClosed:
        return result;
      case DeviceBackend::Closed::kDevice:
        break;
      case DeviceBackend::Closed::kNothingHeld:
        result = wgClient_->Close();
        break;
    }
  }
  log::Info("closed tunnel provider");
  return result;
}

// Repeat calls do nothing; the kernel backend being replaced is destroyed without a Close call.
void provider::SetUserMode() {
  std::unique_lock lock(mu_);
  if (backend_->Userspace()) return;
  backend_ = options_.userspaceBackend
                 ? options_.userspaceBackend(backendHost())
                 : std::make_unique<UnavailableUserspaceBackend>(backendHost());
}

bool provider::IsUSWGDeviceSet() {
  std::shared_lock lock(mu_);
  return backend_->HoldsDevice();
}

bool provider::IsUserMode() {
  std::shared_lock lock(mu_);
  return backend_->Userspace();
}

std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> provider::GetConnectorConfig() {
  std::shared_lock lock(mu_);
  return connectorConfig_;
}

util::Result<std::vector<DeviceDescription>> provider::Devices() {
  std::shared_lock lock(mu_);
  auto names = backend_->List();
  if (!names) return std::unexpected(names.error());
  std::vector<DeviceDescription> out;
  out.reserve(names->size());
  for (auto& name : *names) out.push_back(DeviceDescription{std::move(name)});
  return out;
}

// The device is fetched before mu_ is taken, using only the name lock.
util::Result<PeerStatusList> provider::Status() {
  auto device = wgClient_->Device(currentDeviceName());
  if (!device) return std::unexpected(device.error());

  std::shared_lock lock(mu_);
  if (!connectorConfig_) return util::Fail("nil connector config");
  PeerStatusReport report;
  {
    // Exclusive because shared mu_ lets several Status calls run together, and each one replaces
    // transfers_ with the counts the next report is compared against.
    std::unique_lock status_lock(statusLock_);
    report = ComputePeerStatus(*connectorConfig_, *device, transfers_);
    transfers_ = std::move(report.transfers);
  }
  // The report writes an absent list as null, which is what a configuration without access
  // tiers must show.
  if (report.list.empty()) return PeerStatusList{};
  return PeerStatusList(std::move(report.list));
}

// Takes no lock and reports every device the control client lists, not just the current one.
util::Result<std::vector<WgStatus>> provider::Wg() {
  auto devices = wgClient_->Devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<WgStatus> out;
  out.reserve(devices->size());
  for (const auto& d : *devices) out.push_back(WgStatus{KeyText(d.public_key), getPeers(d)});
  return out;
}

// Copying the tiers under the shared lock lets the pings run with no lock held.
std::vector<servicetunnel::AccessTier> provider::getAccessTiers() {
  std::shared_lock lock(mu_);
  if (!connectorConfig_ || !connectorConfig_->AccessTiers) return {};
  return *connectorConfig_->AccessTiers;
}

void provider::PingAccessTiers() {
  // A copy, so that a configuration change never waits for pings of up to ten seconds each.
  const auto tiers = getAccessTiers();
  auto ping = [this](const servicetunnel::AccessTier& tier) {
    if (options_.pingTier) {
      options_.pingTier(tier);
    } else {
      PingTier(tier);
    }
  };
  // A silent tier holds its ping for the whole limit. One after another, a configuration with a
  // few hundred silent tiers kept the poll task, and the report after an apply, waiting for most
  // of an hour; a few pings at a time bound the pass by the limit times tiers / kPingsAtOnce.
  const std::size_t workers = std::min(tiers.size(), kPingsAtOnce);
  // Zero or one tier is pinged inline, with no thread started.
  if (workers <= 1) {
    for (const auto& tier : tiers) ping(tier);
    return;
  }
  // Workers claim tiers by fetch_add on this shared index, so each tier is pinged exactly once:
  // 100 tiers over 32 workers finish once the index passes 99.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // The workers capture tiers, next and ping by reference, so they must be joined before this
    // function returns.
    pool.push_back(log::Go([&] {
      for (std::size_t k; (k = next.fetch_add(1)) < tiers.size();) ping(tiers[k]);
    }));
  }
  // Returns only after every ping has ended, so the pass takes as long as its slowest worker.
  for (auto& t : pool) t.join();
}

}  // namespace zorlin::tunnel
