// The provider the daemon runs on this host: kernel devices, or after SetUserMode this project's
// own WireGuard device in this process.

#include "tunnel/native_backend.h"
#include "tunnel/provider_impl.h"

namespace zorlin::tunnel {

util::Result<std::unique_ptr<Provider>> NewProvider() {
  ProviderOptions options;
  options.userspaceBackend = NativeBackendFactory();
  return NewProvider(std::move(options));
}

}  // namespace zorlin::tunnel
