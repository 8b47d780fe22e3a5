#pragma once

#include "util/error.h"

namespace zorlin::tunnel {

// Whether the kernel offers the generic-netlink family "wireguard". A kernel without it answers
// false without an error; any other failure is returned.
util::Result<bool> IsKernelModeSupported();

}  // namespace zorlin::tunnel
