#pragma once

// Where the provider's WireGuard interface comes from: the kernel module, or a device running
// inside this process over a TUN device. The provider picks one backend when it is made and may
// switch once, to userspace, before any device exists; everything else it does to the interface
// (address, routes, link state, peers through the control client) is the same for every backend.
//
// A backend is used only under the provider's main lock, so it needs no lock of its own;
// HoldsDevice and Userspace may run beside each other under the shared form of that lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/proc.h"

namespace zorlin::tunnel {

// Every backend gives the interface this MTU, so that a path works alike in both modes.
inline constexpr int kDeviceMTU = 1380;
inline constexpr std::string_view kDeviceLogDir = "/var/log/zorlin";

struct DeviceRequest {
  // The interface name asked for, "wg1".
  std::string name;
  int mtu = kDeviceMTU;
  // Where a device served in this process puts its control socket "<name>.sock", where the
  // control client looks for it.
  std::filesystem::path socketDir;
  // Where such a device writes its own log "<name>.log". Not created by the backend.
  std::filesystem::path logDir;
  // Requested when the daemon is stopping: a backend waiting between attempts gives up at once.
  std::stop_token stop;
};

// What a backend may use of the provider that owns it.
struct BackendHost {
  // Runs the host's `ip` with these arguments under the provider's command deadline.
  std::function<util::RunResult(const std::vector<std::string>& args)> runIp;
  // The names of the WireGuard devices the control client sees, in its order.
  std::function<util::Result<std::vector<std::string>>()> listDevices;
};

class DeviceBackend {
public:
  virtual ~DeviceBackend() = default;

  // True when the devices live in this process and end with it (or with Close).
  virtual bool Userspace() const = 0;

  // Makes the interface. `actual_name` is set to the name the host gave it as soon as that is
  // known, which can be before a later step fails; a backend that never renames leaves it alone.
  // Each failure is logged here, with the text fixed for that step.
  virtual util::Status Create(const DeviceRequest& request, std::string& actual_name) = 0;

  // Removes the interface of that name; fails, logging nothing, when the host cannot.
  virtual util::Status Delete(const std::string& name) = 0;

  virtual util::Result<std::vector<std::string>> List() = 0;

  // Whether the backend holds a device that Close ends; stays true after Close.
  virtual bool HoldsDevice() const = 0;

  enum class Closed {
    kNothingHeld,    // no device of this process: the caller closes what else it holds
    kDevice,         // the held device and its control socket were ended just now
    kAlreadyClosed,  // an earlier Close ended them: nothing was done
  };
  virtual Closed Close() = 0;
};

using BackendFactory = std::function<std::unique_ptr<DeviceBackend>(BackendHost host)>;

}  // namespace zorlin::tunnel
