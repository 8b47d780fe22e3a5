#pragma once

// Devices made by the kernel's WireGuard module: the link is added with `ip` and lives on in the
// kernel after this process ends.

#include <memory>

#include "tunnel/device_backend.h"

namespace zorlin::tunnel {

std::unique_ptr<DeviceBackend> NewKernelBackend(BackendHost host);

}  // namespace zorlin::tunnel
