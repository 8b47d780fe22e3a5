// The WireGuard interface: creating and deleting it, bringing it up with its routes and
// masquerading, and taking it down with the connector's NAT chains.

#include <thread>

#include "log/log.h"
#include "tunnel/provider_impl.h"
#include "tunnel/status.h"
#include "util/message_format.h"
#include "util/proc.h"

namespace zorlin::tunnel {

util::Status provider::CreateWg(int index) {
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
            .name = name, .mtu = kDeviceMTU, .socketDir = options_.socketDir, .logDir = options_.logDir},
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
    // A device just made may not be listed at once; the next pass looks again after a pause.
    std::this_thread::sleep_for(options_.createdDeviceWait);
  }
}

util::Status provider::DeleteWg(int index) {
  std::unique_lock lock(mu_);
  return backend_->Delete(InterfaceName(index));
}

util::Status provider::Up(int index) {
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
  for (const auto& peer : wireguardConfig_.peers) {
    for (const auto& allowed : peer.allowed_ips) {
      const std::string cidr = AllowedIPText(allowed.Network());
      util::RunResult route = runIp({"route", "replace", cidr, "dev", device});
      if (!route.status) {
        log::Error("could not replace route for client CIDR %s: %s: %s", cidr, route.output,
                   route.status.error());
        return route.status;
      }
      ipt::Output masq =
          ipter_ ? ipter_->Do({"-t", "nat", "-A", kPostChain, "-s", cidr, "-j", "MASQUERADE"})
                 : ipt::Output{};
      if (!masq.status) {
        log::Error("could not add MASQUERADE rule: cidr=%s, err=%s, out=%s", cidr,
                   masq.status.error(), masq.output);
        return masq.status;
      }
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
