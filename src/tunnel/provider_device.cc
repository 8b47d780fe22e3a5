// The WireGuard interface: creating and deleting it, bringing it up with its routes and
// masquerading, and taking it down with the connector's NAT chains.

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/log.h"
#include "tunnel/provider_impl.h"
#include "tunnel/status.h"
#include "util/message_format.h"
#include "util/proc.h"

namespace zorlin::tunnel {

namespace {

// The index of the line an `ip -batch` run stopped at, from its "Command failed -:N"; nullopt
// when the output names none of the `count` lines (ip ends without naming it on some errors).
std::optional<std::size_t> IpBatchFailedLine(std::string_view output, std::size_t count) {
  constexpr std::string_view kMarker = "Command failed -:";
  const std::size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = output.data() + at + kMarker.size();
  std::size_t line = 0;
  const auto [end, ec] = std::from_chars(begin, output.data() + output.size(), line);
  if (ec != std::errc() || end == begin || line == 0 || line > count) return std::nullopt;
  return line - 1;
}

bool WasStopped(const util::Status& status) {
  return !status && status.error().errno_value() == ECANCELED;
}

}  // namespace

util::Status provider::CreateWg(int index) {
  if (auto s = applying(); !s) return s;
  std::unique_lock lock(mu_);
  const std::string name = InterfaceName(index);

  util::RunResult forwarding = runSysctl({"-q", "-w", "net.ipv4.ip_forward=1"});
  if (!forwarding.status) {
    log::Error("failed to enable ip forwarding: %s: %s", forwarding.output,
               forwarding.status.error());
    return forwarding.status;
  }

  for (;;) {
    auto devices = backend_->List();
    if (!devices) {
      log::Error("failed to retrieve wireguard devices: %s", devices.error());
      return std::unexpected(devices.error());
    }
    for (const auto& device : *devices) {
      if (device == name) {
        log::Info("confirmed existing device %s", name);
        setDeviceName(name);
        return {};
      }
    }
    if (backend_->Userspace()) log::Info("create userspace wireguard device %s", name);
    std::string actual;
    const util::Status created = backend_->Create(
        DeviceRequest{
            .name = name, .mtu = kDeviceMTU, .socketDir = options_.socketDir, .logDir = options_.logDir,
                      .stop = applyStop_.get_token()},
        actual);
    if (!actual.empty()) setDeviceName(std::move(actual));
    if (!created) {
      log::Error("failed to create %s: %s", name, created.error());
      return created;
    }
    log::Info("created device %s", name);
    // A new device counts from zero, and the same handshake and ping give the same small counts
    // again: compared with the old device's counts, every tier would look idle in the first
    // report after a rebuild. The next computation judges each tier as a first one.
    {
      std::unique_lock status_lock(statusLock_);
      transfers_.clear();
    }
    // A device just made may not be listed at once; the next pass looks again after a pause,
    // which the shutdown cuts short.
    std::mutex pause_mu;
    std::condition_variable_any pause;
    std::unique_lock pause_lock(pause_mu);
    pause.wait_for(pause_lock, applyStop_.get_token(), options_.createdDeviceWait,
                   [] { return false; });
    if (auto s = applying(); !s) return s;
  }
}

util::Status provider::DeleteWg(int index) {
  std::unique_lock lock(mu_);
  return backend_->Delete(InterfaceName(index));
}

util::Status provider::Up(int index) {
  if (auto s = applying(); !s) return s;
  const std::string name = InterfaceName(index);
  util::RunResult up = runIp({"link", "set", "dev", name, "up"});
  if (!up.status) {
    log::Error("failed to set interface %s up: %s", name, up.output);
    return up.status;
  }
  log::Info("set interface %s up", name);

  const std::string device = currentDeviceName();
  // Only the configuration task, which runs Up right after SetConnectorConfig, changes the peer
  // list; no lock is needed to read it here.
  std::vector<std::string> cidrs;
  for (const auto& peer : wireguardConfig_.peers) {
    for (const auto& allowed : peer.allowed_ips) cidrs.push_back(AllowedIPText(allowed.Network()));
  }
  if (!cidrs.empty()) {
    // One run for all routes and one for all rules: a run per network made thousands of tiers
    // take minutes. The host ends as the per-network order route, rule, route, rule... would
    // leave it: at the first failure, the networks before it have both, the later ones neither.
    std::string lines;
    for (const auto& cidr : cidrs) lines += "route replace " + cidr + " dev " + device + "\n";
    const util::RunResult routes = runIpBatch(std::move(lines), cidrs.size());
    if (WasStopped(routes.status)) return routes.status;
    // A failure that names no line is put on the first network, where nothing is certain.
    const std::size_t routed =
        routes.status ? cidrs.size() : IpBatchFailedLine(routes.output, cidrs.size()).value_or(0);

    const ipt::Output masq = masquerade(cidrs, routed);
    if (WasStopped(masq.status)) return masq.status;
    if (!masq.status) {
      // The batch is all or nothing: the rules before the refused one go in again by themselves.
      const std::size_t refused = ipt::RestoreFailedRule(masq.output, routed).value_or(0);
      if (refused > 0) (void)masquerade(cidrs, refused);
      log::Error("could not add MASQUERADE rule: cidr=%s, err=%s, out=%s", cidrs[refused],
                 masq.status.error(), masq.output);
      return masq.status;
    }
    if (!routes.status) {
      log::Error("could not replace route for client CIDR %s: %s: %s", cidrs[routed],
                 routes.output, routes.status.error());
      return routes.status;
    }
  }

  auto wg = Wg();
  if (!wg) return std::unexpected(wg.error());
  log::Info("wireguard devices: %s", WgStatusJSON(*wg));
  return {};
}

util::Status provider::Down(int index) {
  (void)runIp({"link", "set", "dev", InterfaceName(index), "down"});

  if (ipter_) {
    // A crashed run, or InitIPTables run twice, may have left several copies of a jump; each
    // delete removes one, and the first failure says none is left.
    const std::vector<std::vector<std::string>> jumps = {
        {"-t", "nat", "-D", "POSTROUTING", "-j", kPostChain},
        {"-t", "nat", "-D", "PREROUTING", "-j", kPreChain},
    };
    for (const auto& jump : jumps) {
      while (ipter_->Do(jump).status) {
      }
    }
    (void)ipter_->FlushChain("nat", kPostChain);
    (void)ipter_->DeleteChain("nat", kPostChain);
    (void)ipter_->FlushChain("nat", kPreChain);
    (void)ipter_->DeleteChain("nat", kPreChain);
  }

  std::unique_lock lock(mu_);
  if (dnsProxy_.dnsProxy && dnsProxy_.dnsProxyCancel) dnsProxy_.Stop();
  return {};
}

}  // namespace zorlin::tunnel
