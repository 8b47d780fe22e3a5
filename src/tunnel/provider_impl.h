#pragma once

// The tunnel provider itself, for the constructor's callers and the tests. The core knows it only
// as a Provider made by NewProvider.
//
// Locks: the main lock `mu_` guards every field but `statusLock_` and `transfers_`; `statusLock_`
// guards `transfers_` alone and is always taken after the main lock. Which operation takes which,
// and for how long, is fixed:
//   exclusive, whole operation: Close, CreateWg, DeleteWg, SetConnectorConfig, SetUserMode
//   exclusive, result only:     CheckConnectorConfig (its lookups run without the lock)
//   shared, whole operation:    Devices, GetConnectorConfig, IsUSWGDeviceSet, IsUserMode
//   exclusive, DNS stop only:   Down
//   shared, list copy only:     PingAccessTiers
//   shared after device query:  Status (plus statusLock_, exclusive, to compare and replace)
//   none:                       Up, Wg, InitIPTables, RemoveObsoleteIptablesRules, StopApplying
// Members named locked... expect the main lock held exclusively and never take it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "dnsproxy/proxy_setup.h"
#include "ipt/ipt.h"
#include "servicetunnel/satellite.h"
#include "tunnel/device_backend.h"
#include "tunnel/kernel_backend.h"
#include "tunnel/provider.h"
#include "tunnel/status.h"
#include "tunnel/wgctrl.h"
#include "util/error.h"
#include "util/proc.h"

namespace zorlin::tunnel {

inline constexpr const char* kPostChain = "ZORLIN_CONNECTOR_POST";
inline constexpr const char* kPreChain = "ZORLIN_CONNECTOR_PRE";

// The host facts the provider reads directly rather than through a command.
struct HostOps {
  // The addresses of the named interface as address/prefix texts, in the order the host lists
  // them; fails when there is no such interface.
  std::function<util::Result<std::vector<std::string>>(const std::string& interface)>
      interfaceAddresses;
  // The numeric addresses a host name resolves to, in the resolver's order.
  std::function<util::Result<std::vector<std::string>>(const std::string& host)> lookupHost;
};

HostOps DefaultHostOps();

struct ProviderOptions {
  // Looked up in PATH once, by NewProvider.
  std::string iptablesName = "iptables";
  // Looked up in PATH once, when the provider is made; a missing one fails each command that
  // needs it.
  std::string ipName = "ip";
  std::string sysctlName = "sysctl";
  // The longest an ip or sysctl run may take. They run under the main lock, where one that hung
  // would hold every apply and the shutdown behind it.
  std::chrono::milliseconds hostCommandDeadline{10000};
  // Where userspace devices serve their control sockets, and so where the control client looks.
  std::string socketDir = std::string(kDefaultSocketDir);
  // Where userspace devices write their own logs.
  std::filesystem::path logDir = kDeviceLogDir;
  // Null: OpenWgControl(socketDir).
  std::function<util::Result<std::unique_ptr<WgControl>>()> openClient;
  HostOps host = DefaultHostOps();
  // The backend the provider starts on.
  BackendFactory kernelBackend = NewKernelBackend;
  // The backend SetUserMode switches to. Null: userspace mode cannot create a device.
  BackendFactory userspaceBackend;
  // Null: PingTier with its 10-second limit.
  std::function<void(const servicetunnel::AccessTier&)> pingTier;
  dnsproxy::SetUpOptions dns;
  // Null: dnsproxy::ReplaceDnsProxy with `dns`.
  std::function<util::Result<dnsproxy::RunningProxy>(const std::optional<std::string>& tunnel_ip,
                                                     dnsproxy::RunningProxy& current)>
      replaceDnsProxy;
  // The pause after creating a device before the device list is asked again.
  std::chrono::milliseconds createdDeviceWait{1000};
};

// Logs "failed to instantiate wireguard client: %s" when the client cannot be opened; fails
// without a log line when no iptables program is found.
util::Result<std::unique_ptr<Provider>> NewProvider(ProviderOptions options);

// Resolves "host:port" (an IPv6 address in brackets) to one UDP address: an address as written,
// a name to the first IPv4 address it resolves to, else to its first address.
util::Result<Endpoint> ResolveEndpoint(const std::string& text, const HostOps& host);

class provider final : public Provider {
public:
  // `ipter` null: the NAT operations do nothing.
  provider(std::unique_ptr<ipt::IPTBL> ipter, std::unique_ptr<WgControl> wgClient,
           ProviderOptions options);
  ~provider() override;

  util::Status CheckConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) override;
  util::Status Close() override;
  util::Status CreateWg(int index) override;
  util::Status DeleteWg(int index) override;
  util::Result<std::vector<DeviceDescription>> Devices() override;
  util::Status Down(int index) override;
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> GetConnectorConfig() override;
  util::Status InitIPTables() override;
  bool IsUSWGDeviceSet() override;
  bool IsUserMode() override;
  void PingAccessTiers() override;
  void RemoveObsoleteIptablesRules() override;
  util::Status SetConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) override;
  void SetUserMode() override;
  util::Result<PeerStatusList> Status() override;
  util::Status Up(int index) override;
  util::Result<std::vector<WgStatus>> Wg() override;
  void StopApplying() override;

  // The main lock, for callers that must keep the provider still across several steps.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

private:
  // What the backends may use of the provider.
  BackendHost backendHost();
  util::Status lockedSetAddress(const std::string& device, const std::string& address);
  util::Status lockedSetDnsProxy();
  util::RunResult runIp(const std::vector<std::string>& args) const;
  // `ip -batch -` with these lines, one command each: ip stops at the first that fails. Stopped
  // with the applies.
  util::RunResult runIpBatch(std::string lines, std::size_t count) const;
  // The MASQUERADE rules of the first `count` networks, in one batch stopped with the applies.
  ipt::Output masquerade(const std::vector<std::string>& cidrs, std::size_t count) const;
  // Fails with the stop's error once StopApplying ran.
  util::Status applying() const;
  util::RunResult runSysctl(const std::vector<std::string>& args) const;
  // What a configuration gives the device: its keys and one peer per access tier, endpoints
  // resolved. Reads no provider state but the options.
  struct DevicePlan {
    Key privateKey;
    std::string publicKey;  // base64, derived from the private key
    std::vector<PeerConfig> peers;
  };
  util::Result<DevicePlan> planDevice(const servicetunnel::SatelliteTunnelConfig& config) const;
  util::Result<PeerConfig> peerOf(const servicetunnel::AccessTier& tier,
                                  std::chrono::seconds keepalive) const;
  std::vector<servicetunnel::AccessTier> getAccessTiers();

  // deviceName_ is read without the main lock by Status and Up while CreateWg may write it under
  // that lock; nameMu_ makes those reads safe without making them wait for a CreateWg.
  std::string currentDeviceName() const;
  void setDeviceName(std::string name);

  std::shared_mutex mu_;
  const std::unique_ptr<ipt::IPTBL> ipter_;
  mutable std::mutex nameMu_;
  std::string deviceName_;
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> connectorConfig_;
  const std::unique_ptr<WgControl> wgClient_;
  DeviceConfig wireguardConfig_;
  // Never null: the kernel one until SetUserMode.
  std::unique_ptr<DeviceBackend> backend_;
  // dnsProxy and dnsProxyCancel, set and cleared together.
  dnsproxy::RunningProxy dnsProxy_;
  // The plan of the record CheckConnectorConfig passed last, which SetConnectorConfig takes
  // for that same record instead of resolving the endpoints again: what was checked is what is
  // applied, even when a name would resolve differently a moment later.
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> checkedRecord_;
  std::optional<DevicePlan> checkedPlan_;
  std::shared_mutex statusLock_;
  // What the last status computation saw, for the next one to compare with.
  std::vector<TierTransfer> transfers_;

  // Stopped once, by StopApplying; never reset.
  std::stop_source applyStop_;

  const ProviderOptions options_;
  const util::Result<std::string> ipPath_;
  const util::Result<std::string> sysctlPath_;
};

}  // namespace zorlin::tunnel
