/*
 * Kernel-module backend: every change to the interface runs the host's `ip` through
 * BackendHost::runIp, and List asks the control client through listDevices. No device lives in
 * this process, so HoldsDevice is always false and Close never has anything to end.
 */
#include "tunnel/kernel_backend.h"

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace zorlin::tunnel {

namespace {

class KernelBackend final : public DeviceBackend {
public:
  explicit KernelBackend(BackendHost host) : host_(std::move(host)) {}

  bool Userspace() const override { return false; }

  // The kernel takes the name as asked: `actual_name` is left alone.
  util::Status Create(const DeviceRequest& request, std::string& /*actual_name*/) override {
    const std::string& name = request.name;
    util::RunResult add = host_.runIp({"link", "add", "dev", name, "type", "wireguard"});
    if (!add.status) {
      log::Error("failed to add interface %s: %s", name, add.output);
      return add.status;
    }
    util::RunResult mtu =
        host_.runIp({"link", "set", "mtu", std::to_string(request.mtu), "dev", name});
    // A failed MTU step returns its status with the added link still in place; nothing here
    // removes it.
    if (!mtu.status) log::Error("failed to set mtu for interface %s: %s", name, mtu.output);
    return mtu.status;
  }

  util::Status Delete(const std::string& name) override {
    return host_.runIp({"link", "del", name}).status;
  }

  util::Result<std::vector<std::string>> List() override { return host_.listDevices(); }

  // The link lives on in the kernel, so this backend holds nothing that Close could end.
  bool HoldsDevice() const override { return false; }
  Closed Close() override { return Closed::kNothingHeld; }

private:
  const BackendHost host_;
};

}  // namespace

std::unique_ptr<DeviceBackend> NewKernelBackend(BackendHost host) {
  return std::make_unique<KernelBackend>(std::move(host));
}

}  // namespace zorlin::tunnel
