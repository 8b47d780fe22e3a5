#include "connector/command_center.h"

#include <cctype>

#include "log/log.h"
#include "util/message_format.h"

namespace zorlin::connector {

using servicetunnel::SatelliteTunnelConfig;

namespace {

constexpr std::string_view kSecretMember = "wireguard_private_key";

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the value that starts at `at` ends: a quoted text at its closing quote (the same quote,
// backslash-escaped when it opened so, as in JSON nested in a JSON text); anything else at the
// first ',', '}', ']' or line end outside brackets and quotes. The end of the body when it is
// cut short.
std::size_t ValueEnd(std::string_view body, std::size_t at) {
  if (at < body.size() && (body[at] == '"' || body[at] == '\'')) {
    const char quote = body[at];
    for (std::size_t i = at + 1; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
        continue;
      }
      if (body[i] == quote) return i + 1;
    }
    return body.size();
  }
  if (at + 1 < body.size() && body[at] == '\\' && (body[at + 1] == '"' || body[at + 1] == '\'')) {
    const std::string_view close = body.substr(at, 2);
    const std::size_t end = body.find(close, at + 2);
    return end == std::string_view::npos ? body.size() : end + 2;
  }
  int depth = 0;
  char quote = 0;
  for (std::size_t i = at; i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (depth == 0 && (c == ',' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return body.size();
}

}  // namespace

std::string BodyForLog(std::string_view body, std::size_t limit) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + kSecretMember.size() <= body.size(); ++i) {
    if (!SameLetters(body.substr(i, kSecretMember.size()), kSecretMember)) continue;
    // The member's name, then its closing quote (escaped or not), then ':' or '='.
    std::size_t at = i + kSecretMember.size();
    while (at < body.size() && (body[at] == '"' || body[at] == '\'' || body[at] == '\\')) ++at;
    while (at < body.size() && IsBlank(body[at])) ++at;
    if (at == body.size() || (body[at] != ':' && body[at] != '=')) continue;
    ++at;
    while (at < body.size() && IsBlank(body[at])) ++at;
    const std::size_t end = ValueEnd(body, at);
    // The value keeps the quotes it had, so the text around it still reads as it did.
    std::string_view quote = "\"";
    if (at < body.size() && (body[at] == '"' || body[at] == '\'')) {
      quote = body.substr(at, 1);
    } else if (at + 1 < body.size() && body[at] == '\\' &&
               (body[at + 1] == '"' || body[at + 1] == '\'')) {
      quote = body.substr(at, 2);
    }
    out.append(body.substr(copied, at - copied));
    out += quote;
    out += "[redacted]";
    out += quote;
    copied = end;
    i = end == 0 ? 0 : end - 1;
  }
  out.append(body.substr(copied));
  if (out.size() <= limit) return out;
  std::size_t cut = limit;
  // Whole characters only: back off the continuation bytes of one cut in two.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += util::Sprintf("... (%d bytes in all)", body.size());
  return out;
}

util::Result<SatelliteTunnelConfig> parseConnectorTunnelConfig(std::string_view body) {
  auto config = servicetunnel::DecodeEnvelope(body);
  if (!config) {
    log::Error("could not parse API response: %s", BodyForLog(body));
    return util::Fail(config.error());
  }
  // A configuration re-sent with only a new timestamp must compare equal to the last one.
  config->UpdatedAt = 0;
  return config;
}

util::Result<SatelliteTunnelConfig> loadConnectorConfig(HttpClient& client, const Config& config) {
  HttpRequest request{
      .method = "GET",
      .url = config.CommandCenterURL + "/api/experimental/v2/satellite_facing/config/" +
             config.ConnectorName,
      .headers = {{"Authorization", config.APIKeySecret}},
      .body = std::nullopt,
  };
  auto response = client.Do(request);
  if (!response) return util::Fail(response.error());
  if (!response->body) return util::Fail(response->body.error());
  if (response->status != 200) {
    return util::Errorf("response status code %d, body %s", response->status,
                        BodyForLog(*response->body));
  }
  return parseConnectorTunnelConfig(*response->body);
}

util::Status reportStatusToZorlin(HttpClient& client, const Config& config,
                                  const std::string& version, const servicetunnel::HostInfo& host,
                                  const tunnel::PeerStatusList& peers) {
  servicetunnel::PeersStatus report;
  report.ConnectorVersion = version;
  report.HostInfo = host;
  report.Peers = peers;
  std::string json = servicetunnel::ToJSON(report);

  // Only the name goes through the template: the base URL may hold a '%' of its own.
  HttpRequest request{
      .method = "PUT",
      .url =
          config.CommandCenterURL +
          util::Sprintf("/api/experimental/v2/satellite_facing/%s/status/", config.ConnectorName),
      .headers = {{"Authorization", config.APIKeySecret}},
      .body = json,
  };
  auto response = client.Do(request);
  if (!response) return util::Fail(response.error());

  log::Info("PUT %s [%d]: %s", RedactURL(request.url), response->status, json);
  if (!response->body) return util::Fail(response->body.error());
  if (response->status != 200) {
    return util::Errorf("response status code %d, body %s", response->status,
                        BodyForLog(*response->body));
  }
  return {};
}

util::Result<SatelliteTunnelConfig> HttpCommandCenter::LoadConnectorConfig(const Config& config) {
  return loadConnectorConfig(client_, config);
}

util::Status HttpCommandCenter::ReportStatus(const Config& config, const std::string& version,
                                             const servicetunnel::HostInfo& host,
                                             const tunnel::PeerStatusList& peers) {
  return reportStatusToZorlin(client_, config, version, host, peers);
}

}  // namespace zorlin::connector
