// Applying a tunnel configuration: keys and peers through the control client, the tunnel
// address, the NAT rules, then the DNS proxy.

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "log/log.h"
#include "tunnel/provider_impl.h"
#include "tunnel/wgctrl.h"
#include "util/message_format.h"
#include "util/outside_text.h"
#include "util/proc.h"

namespace zorlin::tunnel {

namespace {

struct NatRule {
  // The words after "-d"; <tunnel> and <dev> are filled in per configuration.
  const char* destination;  // null: the tunnel address
  const char* netmapTo;     // null: ACCEPT
  util::MessageTemplate<std::string, util::Error> failure;
};

// The masks select single bits, not prefixes: the first octet's lowest bit splits the address
// space seen from the access tiers into the three private ranges. The tunnel address itself
// stays untranslated, since the DNS proxy listens there.
constexpr std::array<NatRule, 4> kNatRules = {{
    {nullptr, nullptr, "failed to add tunnel IP accept rule: %s: %s"},
    {"0.0.0.0/1.0.0.0", "10.0.0.0/8", "failed to add nat rule for 0.0.0.0/1.0.0.0: %s: %s"},
    {"1.16.0.0/1.240.0.0", "172.16.0.0/12", "failed to add nat rule for 1.16.0.0.1: %s: %s"},
    {"1.168.0.0/1.255.0.0", "192.168.0.0/16", "failed to add nat rule for 1.168.0.0: %s: %s"},
}};

std::vector<std::string> NatRuleWords(const NatRule& rule, const char* op,
                                      const std::string& tunnel_ip, const std::string& device) {
  std::vector<std::string> words = {"-t",
                                    "nat",
                                    op,
                                    kPreChain,
                                    "-d",
                                    rule.destination ? rule.destination : tunnel_ip,
                                    "-i",
                                    device,
                                    "-j"};
  if (rule.netmapTo) {
    words.insert(words.end(), {"NETMAP", "--to", rule.netmapTo});
  } else {
    words.emplace_back("ACCEPT");
  }
  return words;
}

bool IsIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return true;
  const std::string bare = host.substr(0, host.find('%'));
  return inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1;
}

}  // namespace

util::Result<Endpoint> ResolveEndpoint(const std::string& text, const HostOps& host_ops) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return util::Errorf("address %s: missing ']' in address", text);
    if (close + 1 == text.size()) return util::Errorf("address %s: missing port in address", text);
    if (text[close + 1] != ':') {
      return util::Errorf("address %s: unexpected text after ']' in address", text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return util::Errorf("address %s: missing port in address", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return util::Errorf("address %s: too many colons in address", text);
    }
  }
  if (port.empty()) return util::Errorf("address %s: missing port in address", text);
  unsigned port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    return util::Errorf("address %s: invalid port %q", text, port);
  }
  // A peer without an address to send to is of no use; the resolver would give the wildcard.
  if (host.empty()) return util::Errorf("address %s: missing host in address", text);

  std::string address = host;
  if (!IsIPLiteral(host)) {
    auto addresses = host_ops.lookupHost(host);
    if (!addresses) return std::unexpected(addresses.error());
    if (addresses->empty()) return util::Errorf("lookup %s: no such host", host);
    address = addresses->front();
    for (const auto& a : *addresses) {
      if (a.find(':') == std::string::npos) {
        address = a;
        break;
      }
    }
  }
  const bool v6 = address.find(':') != std::string::npos;
  return ParseEndpoint(v6 ? "[" + address + "]:" + port : address + ":" + port);
}

util::Result<PeerConfig> provider::peerOf(const servicetunnel::AccessTier& tier,
                                          std::chrono::seconds keepalive) const {
  auto key = ParseKey(tier.WireguardPublicKey);
  if (!key) {
    // Which of the tiers: the key's own text is not in the parser's error.
    return util::Errorf("access tier %q public key: %s", util::Outside(tier.AccessTierID, 64),
                        key.error());
  }
  PeerConfig peer;
  peer.public_key = *key;
  // A tier without an endpoint can still be reached once it has sent a handshake itself.
  if (!tier.Endpoint.empty()) {
    auto endpoint = ResolveEndpoint(tier.Endpoint, options_.host);
    if (!endpoint) return std::unexpected(endpoint.error());
    peer.endpoint = *endpoint;
  }
  auto allowed = ParseAllowedIP(tier.AllowedIPs);
  if (!allowed) return std::unexpected(allowed.error());
  peer.persistent_keepalive = keepalive;
  peer.replace_allowed_ips = true;
  peer.allowed_ips = {allowed->Network()};
  return peer;
}

util::Result<provider::DevicePlan> provider::planDevice(
    const servicetunnel::SatelliteTunnelConfig& config) const {
  auto private_key = ParseKey(config.WireguardPrivateKey);
  if (!private_key) return util::Errorf("wireguard private key: %s", private_key.error());
  auto derived = PublicKeyOf(*private_key);
  if (!derived) return std::unexpected(derived.error());
  DevicePlan plan{*private_key, KeyText(*derived), {}};
  // An empty public key is filled in from the private one (SetConnectorConfig).
  if (!config.WireguardPublicKey.empty() && plan.publicKey != config.WireguardPublicKey) {
    return util::Fail("public and private wireguard keys do not match");
  }
  if (config.AccessTiers) {
    for (const auto& tier : *config.AccessTiers) {
      auto peer = peerOf(tier, std::chrono::seconds(config.Keepalive));
      if (!peer) return std::unexpected(peer.error());
      plan.peers.push_back(std::move(*peer));
    }
  }
  return plan;
}

util::Status provider::CheckConnectorConfig(
    std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> record) {
  if (!record) return util::Fail("empty connector config");
  const servicetunnel::SatelliteTunnelConfig& config = *record;
  // In the order SetConnectorConfig and Up meet them, so that the first fault is the one the
  // apply would have stopped at.
  auto plan = planDevice(config);
  if (!plan) return std::unexpected(plan.error());

  // The device refuses what does not fit its 16-bit field, in the words of the control client.
  if (!plan->peers.empty() && (config.Keepalive < 0 || config.Keepalive > 65535)) {
    // Whole seconds: as a duration in nanoseconds the largest values would overflow.
    return util::Errorf("peer %s: persistent keepalive %ds out of range 0s..65535s",
                        KeyText(plan->peers.front().public_key), config.Keepalive);
  }

  const std::string& address = config.TunnelIPAddress;
  if (address.empty()) return util::Fail("empty address");
  const std::string bare = address.ends_with("/32") ? address.substr(0, address.size() - 3) : address;
  std::array<unsigned char, 16> buf{};
  const bool v4 = inet_pton(AF_INET, bare.c_str(), buf.data()) == 1;
  if (!v4 && inet_pton(AF_INET6, bare.c_str(), buf.data()) != 1) {
    return util::Errorf("invalid tunnel IP address %q: not an IP address", util::Outside(address, 64));
  }
  const bool nat = !config.CIDRs || config.CIDRs->empty();
  if (!v4 && nat) {
    return util::Errorf("tunnel IP address %s: the NAT rules of a configuration without CIDRs "
                        "take an IPv4 address only",
                        util::Outside(address, 64));
  }
  // Up masquerades each tier's network with iptables, which takes IPv4 only.
  for (const PeerConfig& peer : plan->peers) {
    for (const AllowedIP& ip : peer.allowed_ips) {
      if (ip.family != AF_INET) {
        return util::Errorf("allowed IP %s: the MASQUERADE rules take IPv4 networks only",
                            AllowedIPText(ip));
      }
    }
  }

  std::unique_lock lock(mu_);
  checkedRecord_ = std::move(record);
  checkedPlan_ = std::move(*plan);
  return {};
}

util::Status provider::SetConnectorConfig(
    std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> record) {
  if (!record) return util::Fail("empty connector config");
  if (auto s = applying(); !s) return s;
  std::unique_lock lock(mu_);

  std::optional<DevicePlan> plan;
  if (checkedPlan_ && checkedRecord_ == record) plan = std::move(checkedPlan_);
  checkedPlan_.reset();
  checkedRecord_.reset();
  if (!plan) {
    auto made = planDevice(*record);
    if (!made) return std::unexpected(made.error());
    plan = std::move(*made);
  }
  wireguardConfig_.private_key = plan->privateKey;

  // The active configuration carries the key even when the record left it out; the caller's
  // record stays as it was sent.
  std::shared_ptr<const servicetunnel::SatelliteTunnelConfig> config = record;
  if (record->WireguardPublicKey.empty()) {
    auto completed = std::make_shared<servicetunnel::SatelliteTunnelConfig>(*record);
    completed->WireguardPublicKey = plan->publicKey;
    config = std::move(completed);
  }
  wireguardConfig_.replace_peers = true;
  wireguardConfig_.peers = std::move(plan->peers);

  const std::string device = currentDeviceName();
  if (auto s = wgClient_->ConfigureDevice(device, wireguardConfig_); !s) {
    log::Error("failed to configure wireguard device: %s", s.error());
    return s;
  }

  if (auto s = lockedSetAddress(device, config->TunnelIPAddress); !s) return s;
  // The device's configuration is the long part of a large set-up; a shutdown that came during
  // it need not wait for the rest.
  if (auto s = applying(); !s) return s;

  if (config->CIDRs && !config->CIDRs->empty()) {
    log::Info("not adding iptables nat rules: connector config has a CIDR");
  } else {
    log::Info("adding iptables nat rules: connector config does not have a CIDR");
    for (const auto& rule : kNatRules) {
      if (!ipter_) break;
      // A copy left by an earlier run would otherwise be doubled.
      (void)ipter_->Do(NatRuleWords(rule, "-D", config->TunnelIPAddress, device));
      ipt::Output out = ipter_->Do(NatRuleWords(rule, "-A", config->TunnelIPAddress, device));
      if (!out.status) {
        log::Error(rule.failure, out.output, out.status.error());
        return out.status;
      }
    }
  }

  connectorConfig_ = config;
  util::Status result = lockedSetDnsProxy();
  if (result) {
    log::Info("activated connector config: %s",
              servicetunnel::SanitizeConnectorTunnelConfig(*config));
  }
  return result;
}

util::Status provider::lockedSetAddress(const std::string& device, const std::string& address) {
  if (device.empty()) return util::Fail("empty device name");
  if (address.empty()) return util::Fail("empty address");
  const std::string wanted = address.ends_with("/32") ? address : address + "/32";

  auto addresses = options_.host.interfaceAddresses(device);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& have : *addresses) {
    if (have == wanted) {
      log::Info("device %s already has address %s", device, wanted);
      return {};
    }
    log::Info("device %s has address %s", device, have);
  }

  util::RunResult add = runIp({"address", "add", wanted, "dev", device});
  if (!add.status) {
    log::Error("failed to set device %s to address %s: %s: %s", device, wanted, add.output,
               add.status.error());
  }
  return add.status;
}

util::Status provider::lockedSetDnsProxy() {
  std::optional<std::string> tunnel_ip;
  if (connectorConfig_) tunnel_ip = connectorConfig_->TunnelIPAddress;
  auto next = options_.replaceDnsProxy
                  ? options_.replaceDnsProxy(tunnel_ip, dnsProxy_)
                  : dnsproxy::ReplaceDnsProxy(tunnel_ip, dnsProxy_, options_.dns);
  if (!next) return std::unexpected(next.error());
  dnsProxy_ = std::move(*next);
  return {};
}

}  // namespace zorlin::tunnel
