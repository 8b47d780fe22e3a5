// The provider the daemon runs on this host: kernel devices, or after SetUserMode this project's
// own WireGuard device in this process.

#include "tunnel/provider_impl.h"
#include "tunnel/wg/native_backend.h"

namespace zorlin::tunnel {

util::Result<std::unique_ptr<Provider>> NewProvider() {
  ProviderOptions options;
  options.userspaceBackend = wg::NativeBackendFactory();
  return NewProvider(std::move(options));
}

}  // namespace zorlin::tunnel
