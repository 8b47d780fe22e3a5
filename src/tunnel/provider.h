#pragma once

// The one object that owns the host's tunnel state: the WireGuard device, its configuration,
// address and routes, the NAT rules, the DNS proxy and the peer status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "servicetunnel/satellite.h"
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
  virtual util::Status CreateWg(int index) = 0;
  virtual util::Status DeleteWg(int index) = 0;
  virtual util::Result<std::vector<DeviceDescription>> Devices() = 0;
  virtual util::Status Down(int index) = 0;
  // The active configuration itself, or null before one was applied.
  virtual std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> GetConnectorConfig() = 0;
  virtual util::Status InitIPTables() = 0;
  virtual bool IsUSWGDeviceSet() = 0;
  virtual void PingAccessTiers() = 0;
  virtual void RemoveObsoleteIptablesRules() = 0;
  virtual util::Status SetConnectorConfig(
      std::shared_ptr<servicetunnel::SatelliteTunnelConfig> config) = 0;
  virtual void SetUserMode() = 0;
  // The list is absent when the error is set.
  virtual util::Result<PeerStatusList> Status() = 0;
  virtual util::Status Up(int index) = 0;
  virtual util::Result<std::vector<WgStatus>> Wg() = 0;
};

// The interface name of a WireGuard index: "wg1" for 1.
std::string InterfaceName(int index);

// Fails, logging nothing, when no iptables program is on PATH.
util::Result<std::unique_ptr<Provider>> NewProvider();

}  // namespace zorlin::tunnel
