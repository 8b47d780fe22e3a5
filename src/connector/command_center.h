#pragma once

// The command center over HTTP: the configuration GET and the status PUT, both authorised by the
// API key, through one client that the poll and report tasks share.

#include <cstddef>
#include <string>
#include <string_view>

#include "connector/config.h"
#include "connector/http_client.h"
#include "connector/tasks.h"
#include "servicetunnel/satellite.h"
#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::connector {

// GET <CommandCenterURL>/api/experimental/v2/satellite_facing/config/<ConnectorName>.
util::Result<servicetunnel::SatelliteTunnelConfig> loadConnectorConfig(HttpClient& client,
                                                                       const Config& config);

// A command center's answer as it may appear in a log line or an error text: the value of every
// "wireguard_private_key" member shows as "[redacted]" (found also in a body that is not JSON, or
// not whole), and a body longer than `limit` bytes is cut there with a note of its full size.
std::string BodyForLog(std::string_view body, std::size_t limit = 2048);

// Reads the command center's {"data": ...} answer, with UpdatedAt zeroed. A body that does not
// decode is logged at error level as BodyForLog shows it.
util::Result<servicetunnel::SatelliteTunnelConfig> parseConnectorTunnelConfig(
    std::string_view body);

// PUT <CommandCenterURL>/api/experimental/v2/satellite_facing/<ConnectorName>/status/. Only a
// 200 answer is success. Once an answer arrived, "PUT <url> [<status>]: <json sent>" is logged
// whatever the outcome.
util::Status reportStatusToZorlin(HttpClient& client, const Config& config,
                                  const std::string& version, const servicetunnel::HostInfo& host,
                                  const tunnel::PeerStatusList& peers);

// The tasks' command center, owning the shared client.
class HttpCommandCenter : public CommandCenter {
public:
  explicit HttpCommandCenter(HttpClientLimits limits = {}) : client_(limits) {}

  util::Result<servicetunnel::SatelliteTunnelConfig> LoadConnectorConfig(
      const Config& config) override;
  util::Status ReportStatus(const Config& config, const std::string& version,
                            const servicetunnel::HostInfo& host,
                            const tunnel::PeerStatusList& peers) override;

private:
  HttpClient client_;
};

}  // namespace zorlin::connector
