#include "tunnel/kernel_mode.h"

#include "tunnel/wgctrl_internal.h"

namespace zorlin::tunnel {

// The same look-up the control client makes before it talks to kernel devices.
util::Result<bool> IsKernelModeSupported() {
  auto family = wgnl_io::ResolveFamily();
  if (!family) return std::unexpected(family.error());
  return *family != 0;
}

}  // namespace zorlin::tunnel
