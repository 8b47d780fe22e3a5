/*
 * Reads the optional `metrics_address` setting from the configuration file and, when it is set,
 * starts a metrics server on it. The address is parsed and a warning is logged if it is not a
 * loopback address. The server is then given callbacks that read, on each scrape, the tunnel mode,
 * per-tier WireGuard traffic, process facts and log counts, and that judge readiness from the
 * shared health record. Every failure is logged and yields no server, so the daemon goes on
 * without monitoring.
 */
#include "connector/metrics_endpoint.h"

#include <yaml-cpp/yaml.h>

#include "connector/cli.h"
#include "log/log.h"
#include "metrics/exposition.h"
#include "tunnel/wgctrl.h"
#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::connector {

namespace {

// Reads the device through a control client of its own, as the status report does, without
// the provider's locks or its memory of earlier counts: a scrape changes nothing the reports
// compute.
std::vector<metrics::TierTraffic> TierTraffic(tunnel::Provider* provider, tunnel::Client* wg) {
  // Gives an empty list when there is no configuration, no tiers or no `wg1` device. A tier whose
  // key matches no peer is left out, and the break keeps at most one entry per tier.
  auto config = provider->GetConnectorConfig();
  if (!config || !config->AccessTiers) return {};
  auto device = wg->Device("wg1");
  if (!device) return {};
  std::vector<metrics::TierTraffic> out;
  for (const auto& tier : *config->AccessTiers) {
    for (const auto& peer : device->peers) {
      if (tunnel::KeyText(peer.public_key) != tier.WireguardPublicKey) continue;
      metrics::TierTraffic t{.access_tier = tier.AccessTierID,
                             .receive_bytes = peer.rx_bytes,
                             .transmit_bytes = peer.tx_bytes,
                             .last_handshake_unix_seconds = std::nullopt};
      // A zero timestamp means no handshake has happened yet, so the field stays unset rather than
      // reporting the epoch.
      if (peer.last_handshake && peer.last_handshake->tv_sec > 0)
        t.last_handshake_unix_seconds = peer.last_handshake->tv_sec;
      out.push_back(std::move(t));
      break;
    }
  }
  return out;
}

}  // namespace

util::Result<std::optional<std::string>> ReadMetricsAddress(const std::filesystem::path& path) {
  YAML::Node root;
  try {
    // LoadFile throws on a missing or unreadable file as well as on bad YAML; either way the
    // result is an error naming the path.
    root = YAML::LoadFile(path.string());
  } catch (const YAML::Exception& e) {
    return util::Errorf("%s: %s", path.string(), util::Outside(e.what()));
  }
  // An empty file or a top-level list counts as no setting, not as an error.
  if (!root.IsMap()) return std::optional<std::string>();
  const YAML::Node node = root[kMetricsAddressKey];
  if (!node || node.IsNull()) return std::optional<std::string>();
  // A list or map under the key is refused, while a number such as a bare port is still a scalar
  // and passes to address parsing.
  if (!node.IsScalar())
    return util::Errorf("%s: %s: expected a text value such as 127.0.0.1:9480", path.string(),
                        kMetricsAddressKey);
  // `metrics_address: ""` leaves the endpoint off, just like a missing key.
  if (node.Scalar().empty()) return std::optional<std::string>();
  return std::optional<std::string>(node.Scalar());
}

std::unique_ptr<metrics::Server> StartMetricsEndpoint(tunnel::Provider* provider,
                                                      std::chrono::steady_clock::duration poll_period,
                                                      const std::filesystem::path& path) {
  auto setting = ReadMetricsAddress(path);
  if (!setting) {
    log::Error("metrics endpoint not started: %s", setting.error());
    return nullptr;
  }
  if (!*setting) return nullptr;
  auto listen = metrics::ParseListenAddress(**setting);
  if (!listen) {
    log::Error("metrics endpoint not started: %s (%s)", listen.error(), util::Outside(**setting));
    return nullptr;
  }
  if (!listen->loopback) {
    log::Warn("metrics endpoint on %s, which is not a loopback address: whoever reaches it sees "
              "the connector's health and traffic figures",
              util::Outside(**setting));
  }

  // Lives with the server, which the daemon keeps for the rest of the process.
  auto wg = std::make_shared<tunnel::Client>();
  // A control client that cannot open is only warned about; the server still starts and serves the
  // other figures.
  if (auto opened = wg->Open(); !opened) log::Warn("metrics endpoint: %s", opened.error());
  metrics::Sources sources;
  sources.version = kVersion;
  sources.revision = SourceRevision();
  // Holds the raw provider pointer, so the provider must outlive the server; the daemon keeps both
  // until the process ends.
  sources.tunnel_mode = [provider] { return provider->IsUserMode() ? "userspace" : "kernel"; };
  sources.tunnel_traffic = [provider, wg] { return TierTraffic(provider, wg.get()); };
  // Runs on every scrape, so process and log figures are always current.
  sources.process = [] {
    metrics::ProcessFacts p = metrics::ReadProcessFacts();
    const log::WrittenCounts written = log::FileWritten();
    p.log_lines = written.lines;
    p.log_bytes = written.bytes;
    return p;
  };
  auto exposition = std::make_shared<metrics::Exposition>(metrics::Get(), std::move(sources));

  metrics::ServerSettings settings;
  settings.listen = *listen;
  settings.metrics = [exposition] { return exposition->Render(); };
  // The poll period is captured so that readiness follows how often the poll task actually runs,
  // including a shortened test period.
  settings.readiness = [poll_period] {
    return metrics::Readiness(metrics::Get().Health(), std::chrono::steady_clock::now(),
                              poll_period);
  };
  auto server = metrics::Server::Start(std::move(settings));
  if (!server) {
    log::Error(server.error());
    return nullptr;
  }
  log::Info("metrics endpoint: serving /metrics, /healthz and /readyz on %s",
            util::Outside(**setting));
  return std::move(*server);
}

}  // namespace zorlin::connector
