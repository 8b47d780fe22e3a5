#pragma once

// The command center over HTTP: the configuration GET and the status PUT, both authorised by the
// API key, through one client that the poll and report tasks share.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/config.h"
#include "connector/tasks.h"
#include "servicetunnel/satellite.h"
#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::connector {

// Bounds that protect the daemon from a command center that misbehaves. Only tests shorten them.
struct HttpClientLimits {
  // A transfer is abandoned when no byte has moved in either direction for this long.
  std::chrono::seconds stall = std::chrono::seconds(60);
  // And whatever moves, when it has not ended after this long: a peer that sends a byte now and
  // then never stalls, and would hold the task that asked for good.
  std::chrono::milliseconds total = std::chrono::minutes(3);
  // Larger answers are refused rather than read into memory.
  std::size_t max_body = std::size_t{16} << 20;
};

struct HttpRequest {
  std::string method;  // "GET" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  // A failure here means the status arrived but the body could not be read in full.
  util::Result<std::string> body;
};

// An HTTP/HTTPS client safe for use by several threads at once. Connections stay open for reuse;
// name lookups and TLS sessions are shared between the threads. Server certificates are checked
// against the host's roots, or the bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE (SSL_CERT_DIR
// for a directory), read once at construction. Proxies come from the usual environment variables.
class HttpClient {
public:
  explicit HttpClient(HttpClientLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails when the request cannot be built or no final answer arrived (name resolution,
  // connection, TLS, proxy, redirect limit). Redirects are followed, at most 10; a custom
  // Authorization header is sent to the original host, port and scheme only.
  util::Result<HttpResponse> Do(const HttpRequest& request);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
