#pragma once

// Starting the tunnel address's DNS proxy for a new configuration, in place of the previous one.
//
//   // provider, main lock held for writing:
//   auto next = dnsproxy::ReplaceDnsProxy(config ? std::optional(config->TunnelIPAddress)
//                                                : std::nullopt, dnsProxy_);
//   if (!next) return util::Fail(next.error());   // dnsProxy_ untouched
//   dnsProxy_ = std::move(*next);                  // dnsProxy_ was stopped and cleared
//   ...
//   dnsProxy_.Stop();                              // Down

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dnsproxy/dns_proxy.h"
#include "dnsproxy/name_servers.h"
#include "util/error.h"

namespace zorlin::dnsproxy {

// A proxy and its stop function, set and cleared together.
struct RunningProxy {
  std::shared_ptr<DnsProxy> dnsProxy;
  // Cancels the proxy and returns once both of its sockets are closed (at most the release wait
  // of SetUpOptions), so the address can be bound again at once. Calling it again does nothing.
  std::function<void()> dnsProxyCancel;

  explicit operator bool() const { return dnsProxy != nullptr; }
  // Calls the stop function, if any, and clears both fields.
  void Stop();
};

struct SetUpOptions {
  std::filesystem::path resolvConf = kResolvConf;
  // Tests listen and forward elsewhere than port 53.
  std::string listenPort = "53";
  std::string upstreamPort = "53";
  std::chrono::milliseconds releaseWait{2000};
};

// With the provider's main lock held: fails with "empty connector config" without a tunnel
// address, with getNameServers' error, or with "no DNS servers found", leaving `current`
// running. Otherwise stops `current` (waiting until it has released its port), clears it, and
// returns the new proxy, serving on <tunnelAddress>:53 and forwarding to the first name server
// at port 53, on a thread of its own under the crash guard. It does not wait for the new servers
// to listen; a failure to listen is only logged by the proxy.
util::Result<RunningProxy> ReplaceDnsProxy(const std::optional<std::string>& tunnelAddress,
                                           RunningProxy& current, const SetUpOptions& options = {});

}  // namespace zorlin::dnsproxy
