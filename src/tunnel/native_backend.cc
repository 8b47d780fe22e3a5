/*
 * Userspace backend: Create opens a TUN interface through wg::Tun, retrying on failure, then wraps
 * it in a wg::NativeDevice that serves the control socket and the log file. The backend keeps that
 * device until a later Create replaces it or Close ends it. Delete and List go through the host's
 * `ip` and the control client, the same as the kernel backend. The closed_ flag lets Close be
 * called more than once while the device stays held.
 */
#include "tunnel/native_backend.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "wg/native_device.h"

namespace zorlin::tunnel {
namespace {

class NativeBackend final : public DeviceBackend {
public:
  NativeBackend(BackendHost host, NativeBackendOptions options)
      : host_(std::move(host)), options_(options) {}

  bool Userspace() const override { return true; }

  util::Status Create(const DeviceRequest& request, std::string& actual_name) override {
    std::unique_ptr<wg::Tun> tun;
    util::Error last;
    // Up to five attempts, and the wait follows the fifth failure too, so with the default
    // retryWait of 5000 ms a host that never yields a TUN takes about 25 seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto created = wg::Tun::Create(request.name, request.mtu);
      if (created) {
        tun = std::move(*created);
        break;
      }
      last = created.error();
      log::Error("attempt to create userspace tunnel interface failed, sleep for 5 secs: device "
                 "name %s, err %+v",
                 request.name, last);
      // A stop must not wait out five attempts for a device that may never come.
      std::mutex wait_mu;
      std::condition_variable_any wait;
      std::unique_lock wait_lock(wait_mu);
      // Nothing notifies this variable and the predicate is always false, so the wait ends only
      // when retryWait passes or `request.stop` is requested; a spurious wake-up cannot shorten
      // it.
      wait.wait_for(wait_lock, request.stop, options_.retryWait, [] { return false; });
      if (request.stop.stop_requested()) {
        return util::Fail(util::Error("tunnel set-up stopped", ECANCELED));
      }
    }
    if (!tun) {
      log::Error("userspace tunnel interface creation failed");
      return util::Fail(last);
    }
    // Set before the device is made, so the caller learns the host's name even when a later step
    // fails.
    actual_name = tun->Name();
    wg::NativeDeviceOptions device_options;
    device_options.socketDir = request.socketDir;
    device_options.logDir = request.logDir;
    device_options.mtu = request.mtu;
    device_options.controlSocketEnded = [](const util::Error& e) {
      log::Warn("userspace wireguard device API interface closed, error while accepting "
                "connection, err: %+v",
                e);
    };
    // NativeDevice::Create sets this to the step that failed; it is read only when Create returns
    // an error.
    wg::NativeDevice::Step failed{};
    auto device = wg::NativeDevice::Create(std::move(tun), std::move(device_options), &failed);
    if (!device) {
      switch (failed) {
        case wg::NativeDevice::Step::kControlSocket:
          log::Error("userspace tunnel API interface open failed");
          break;
        case wg::NativeDevice::Step::kLogFile:
          log::Error("userspace tunnel interface log file open failed");
          break;
        case wg::NativeDevice::Step::kLinkWatch:
          // Following the link is part of making the interface.
          log::Error("userspace tunnel interface creation failed");
          break;
      }
      return util::Fail(device.error());
    }
    // A device held before ends with its replacement.
    device_ = std::move(*device);
    // The new device has not been closed, so the next Close must end it.
    closed_ = false;
    return {};
  }

  util::Status Delete(const std::string& name) override {
    return host_.runIp({"link", "del", name}).status;
  }

  util::Result<std::vector<std::string>> List() override { return host_.listDevices(); }

  bool HoldsDevice() const override { return device_ != nullptr; }

  Closed Close() override {
    if (!device_) return Closed::kNothingHeld;
    // The teardown closes the device and the exit step closes once more: the second call has
    // nothing left to do or to tell.
    if (closed_) return Closed::kAlreadyClosed;
    device_->Close();
    closed_ = true;
    log::Info("closed userspace wireguard API interface and device");
    return Closed::kDevice;
  }

private:
  const BackendHost host_;
  const NativeBackendOptions options_;
  std::unique_ptr<wg::NativeDevice> device_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<DeviceBackend> NewNativeBackend(BackendHost host, NativeBackendOptions options) {
  return std::make_unique<NativeBackend>(std::move(host), options);
}

BackendFactory NativeBackendFactory(NativeBackendOptions options) {
  return [options](BackendHost host) { return NewNativeBackend(std::move(host), options); };
}

}  // namespace zorlin::tunnel
