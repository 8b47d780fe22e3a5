#pragma once

// The userspace WireGuard backend for hosts without the kernel module: the WireGuard library's
// device over a TUN device, its log file and its served control socket, all inside this process.
//
//   ProviderOptions options;
//   options.userspaceBackend = UserspaceBackendFactory();
//
// Its Close ends the device and the control socket's listener; a second Close does nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/device_backend.h"
#include "util/error.h"

namespace zorlin::tunnel {

// A TUN device that no WireGuard device has taken over yet; it goes away with this object.
class USWGTun {
public:
  // Fails with the library's error text.
  static util::Result<USWGTun> Create(const std::string& name, int mtu);

  USWGTun(USWGTun&& other) noexcept;
  USWGTun& operator=(USWGTun&& other) noexcept;
  USWGTun(const USWGTun&) = delete;
  USWGTun& operator=(const USWGTun&) = delete;
  ~USWGTun();

  // The name the kernel gave the device, which may differ from the one asked for.
  util::Result<std::string> Name() const;

  // For the device that takes the TUN device over: the binding's handle, no longer owned here.
  std::int64_t Release() noexcept;

private:
  explicit USWGTun(std::int64_t handle) : handle_(handle) {}
  std::int64_t handle_ = 0;
};

struct USWGOptions {
  // After each failed TUN creation, the fifth included.
  std::chrono::milliseconds retryWait{5000};
  // Null: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Null: USWGTun::Create. Tests make it fail.
  std::function<util::Result<USWGTun>(const std::string& name, int mtu)> createTun;
};

// Five tries to create the TUN device, each failure logged and followed by the retry wait; the
// last failure when all five fail.
util::Result<USWGTun> createUSWGTun(const std::string& name, int mtu,
                                    const USWGOptions& options = {});

// Create makes the TUN device, the device over it with its log file "<logDir>/<actual name>.log",
// and the control socket "<socketDir>/<actual name>.sock" with its accept task, logging each
// failure with its fixed text. The retry waits happen inside Create, under the provider's lock.
std::unique_ptr<DeviceBackend> NewUserspaceBackend(BackendHost host, USWGOptions options = {});

BackendFactory UserspaceBackendFactory(USWGOptions options = {});

}  // namespace zorlin::tunnel
