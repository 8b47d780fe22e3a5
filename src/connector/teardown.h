#pragma once

// Removes what the connector set up on the host: before every new configuration, at daemon exit
// and as the one-shot stop-net command.

#include <filesystem>
#include <functional>
#include <memory>

#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::connector {

inline constexpr const char* kControlSocketDir = "/var/run/wireguard/";

using ProviderFactory = std::function<util::Result<std::unique_ptr<tunnel::Provider>>()>;

// The provider's mode picks the steps: a userspace device is closed, a kernel link deleted.
// With a provider it always succeeds; without one it makes (and closes) its own and fails only
// when that cannot be made.
util::Status doStopNet(tunnel::Provider* provider, const ProviderFactory& make = tunnel::NewProvider,
                       const std::filesystem::path& socket_dir = kControlSocketDir);

util::Status USWGStopNet(tunnel::Provider* provider,
                         const std::filesystem::path& socket_dir = kControlSocketDir);

// Deletes the control socket of this daemon's interface (wg1.sock) that an earlier run left
// behind: only when nothing answers on it. Other programs' sockets beside it are left alone.
void USWGDeleteAllAPISock(const std::filesystem::path& socket_dir = kControlSocketDir);

}  // namespace zorlin::connector
