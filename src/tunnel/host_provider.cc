// The provider the daemon runs on this host: kernel devices, or after SetUserMode the device
// in this process: this project's own, or the embedded library's when built to choose it.

#include "tunnel/provider_impl.h"
#ifdef ZORLIN_NATIVE_USERSPACE_DEVICE
#include "tunnel/wg/native_backend.h"
#else
#include "tunnel/uswg/uswg.h"
#endif

namespace zorlin::tunnel {

util::Result<std::unique_ptr<Provider>> NewProvider() {
  ProviderOptions options;
#ifdef ZORLIN_NATIVE_USERSPACE_DEVICE
  options.userspaceBackend = wg::NativeBackendFactory();
#else
  options.userspaceBackend = UserspaceBackendFactory();
#endif
  return NewProvider(std::move(options));
}

}  // namespace zorlin::tunnel
