// The provider the daemon runs on this host: kernel devices, or after SetUserMode the device
// embedded in this process.

#include "tunnel/provider_impl.h"
#include "tunnel/uswg/uswg.h"

namespace zorlin::tunnel {

util::Result<std::unique_ptr<Provider>> NewProvider() {
  ProviderOptions options;
  options.userspaceBackend = UserspaceBackendFactory();
  return NewProvider(std::move(options));
}

}  // namespace zorlin::tunnel
