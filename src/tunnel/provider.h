#pragma once

// The one object that owns the host's tunnel state: the WireGuard device, its configuration,
// address and routes, the NAT rules, the DNS proxy and the peer status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicetunnel/satellite.h"
#include "tunnel/wgctrl.h"
#include "util/error.h"

namespace zorlin::tunnel {

// One peer of a WireGuard device, as Wg reports it.
struct WgPeer {
  std::string Endpoint;
  std::string AllowedIPs;
  std::int64_t ReceiveBytes = 0;
  std::int64_t TransmitBytes = 0;
  std::chrono::nanoseconds Keepalive{0};
};

struct WgStatus {
  std::string PublicKey;
  std::vector<WgPeer> Peers;
};

// The control client's view of a device; the core uses only the name.
struct DeviceDescription {
  std::string Name;
};

using PeerStatusList = std::optional<std::vector<servicetunnel::SatellitePeerStatus>>;

class Provider {
public:
  virtual ~Provider() = default;

  virtual util::Status Close() = 0;
  // Whether SetConnectorConfig could apply this configuration as far as the configuration
  // itself decides: every key, address, prefix and number read, and the endpoints' names
  // resolved. Changes nothing on the host; it runs before the running set-up is torn down, so
  // that a configuration that would fail leaves it in place. The error is the one
  // SetConnectorConfig would give, and is not logged here.
  virtual util::Status CheckConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) = 0;
  virtual util::Status CreateWg(int index) = 0;
  virtual util::Status DeleteWg(int index) = 0;
  virtual util::Result<std::vector<DeviceDescription>> Devices() = 0;
  // Always succeeds: whatever is missing on the host is simply not removed.
  virtual util::Status Down(int index) = 0;
  // The active configuration itself, or null before one was applied.
  virtual std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> GetConnectorConfig() = 0;
  virtual util::Status InitIPTables() = 0;
  // Whether a userspace device is held; stays true after Close.
  virtual bool IsUSWGDeviceSet() = 0;
  // Whether SetUserMode has switched the provider to userspace devices.
  virtual bool IsUserMode() = 0;
  virtual void PingAccessTiers() = 0;
  virtual void RemoveObsoleteIptablesRules() = 0;
  // On success, and also when only the DNS proxy could not be started, the record becomes the
  // active configuration; when its WireguardPublicKey is empty, a copy with the key derived from
  // the private key does.
  virtual util::Status SetConnectorConfig(
      std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config) = 0;
  // Switches to userspace devices for the rest of the provider's life; called before any other
  // operation.
  virtual void SetUserMode() = 0;
  // The list is absent when the error is set, and when the configuration has no access tiers.
  virtual util::Result<PeerStatusList> Status() = 0;
  virtual util::Status Up(int index) = 0;
  virtual util::Result<std::vector<WgStatus>> Wg() = 0;
  // For the shutdown: the apply step in progress (CreateWg, SetConnectorConfig, Up) ends at its
  // next command, killing the one it waits for, and every later one fails at once, with an error
  // whose errno is ECANCELED and that nothing logs here. What the teardown uses keeps working,
  // so that it can remove whatever the stopped apply left.
  virtual void StopApplying() = 0;
};

// The interface name of a WireGuard index: "wg1" for 1.
std::string InterfaceName(int index);

// Fails, logging nothing, when no iptables program is on PATH.
util::Result<std::unique_ptr<Provider>> NewProvider();

// What the provider needs of the WireGuard control client. Client is the real one; tests put a
// scripted device list in its place.
class WgControl {
public:
  virtual ~WgControl() = default;
  virtual util::Status Close() = 0;
  virtual util::Result<std::vector<tunnel::Device>> Devices() = 0;
  virtual util::Result<tunnel::Device> Device(std::string_view name) = 0;
  virtual util::Status ConfigureDevice(std::string_view name, const DeviceConfig& config) = 0;
};

// The control client opened for the host: kernel devices when the kernel has WireGuard,
// userspace devices through the sockets in `socket_dir` always.
util::Result<std::unique_ptr<WgControl>> OpenWgControl(
    std::string socket_dir = std::string(kDefaultSocketDir));

}  // namespace zorlin::tunnel
