#include "tunnel/provider.h"

#include "ipt/ipt.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/proc.h"

namespace zorlin::tunnel {

namespace {

// Stands in until the host's tunnel operations exist: every change fails plainly, so a
// configuration is never reported as applied when nothing was done.
class provider final : public Provider {
public:
  explicit provider(ipt::IPTBL ipter) : ipter_(std::move(ipter)) {}

  util::Status Close() override {
    log::Info("closed tunnel provider");
    return {};
  }
  util::Status CreateWg(int index) override { return NotImplemented("CreateWg", index); }
  util::Status DeleteWg(int index) override { return NotImplemented("DeleteWg", index); }
  util::Result<std::vector<DeviceDescription>> Devices() override {
    return std::vector<DeviceDescription>{};
  }
  util::Status Down(int index) override { return NotImplemented("Down", index); }
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> GetConnectorConfig() override {
    return nullptr;
  }
  util::Status InitIPTables() override { return util::Fail("InitIPTables: not implemented"); }
  bool IsUSWGDeviceSet() override { return false; }
  void PingAccessTiers() override {}
  void RemoveObsoleteIptablesRules() override {}
  util::Status SetConnectorConfig(std::shared_ptr<servicetunnel::SatelliteTunnelConfig>) override {
    return util::Fail("SetConnectorConfig: not implemented");
  }
  void SetUserMode() override { user_mode_ = true; }
  util::Result<PeerStatusList> Status() override { return util::Fail("nil connector config"); }
  util::Status Up(int index) override { return NotImplemented("Up", index); }
  util::Result<std::vector<WgStatus>> Wg() override { return std::vector<WgStatus>{}; }

private:
  static util::Status NotImplemented(const char* op, int index) {
    return util::Errorf("%s %s: not implemented", op, InterfaceName(index));
  }

  ipt::IPTBL ipter_;
  bool user_mode_ = false;
};

}  // namespace

std::string InterfaceName(int index) { return util::Sprintf("wg%d", index); }

util::Result<std::unique_ptr<Provider>> NewProvider() {
  auto iptables = util::LookPath("iptables");
  if (!iptables) return std::unexpected(iptables.error());
  return std::make_unique<provider>(ipt::IPTBL(*iptables));
}

}  // namespace zorlin::tunnel
