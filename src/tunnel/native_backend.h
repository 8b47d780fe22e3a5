#pragma once

// The provider's userspace backend over this project's own WireGuard device (native_device.h):
// the TUN interface, its control socket and its log file, each failure logged in the daemon's
// log with its fixed text.
//
//   ProviderOptions options;
//   options.userspaceBackend = NativeBackendFactory();

#include <chrono>
#include <functional>
#include <memory>

#include "tunnel/device_backend.h"

namespace zorlin::tunnel {

struct NativeBackendOptions {
  // After each failed TUN creation, the fifth included.
  std::chrono::milliseconds retryWait{5000};
};

std::unique_ptr<DeviceBackend> NewNativeBackend(BackendHost host, NativeBackendOptions options = {});

BackendFactory NativeBackendFactory(NativeBackendOptions options = {});

}  // namespace zorlin::tunnel
