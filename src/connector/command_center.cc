#include "connector/command_center.h"

#include <utility>

#include "log/log.h"
#include "util/message_format.h"
#include "util/outside_text.h"
#include "util/utf8.h"

namespace zorlin::connector {

using servicetunnel::SatelliteTunnelConfig;

namespace {

constexpr std::string_view kSecretMember = "wireguard_private_key";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point written at body[at] and where its writing ends: a UTF-8 sequence, or an escape
// as JSON writes one (\uXXXX, a surrogate pair of them, \n ...) behind any run of backslashes,
// so that a name escaped once, or again inside a JSON text nested in a JSON text, reads as
// the name. -1 when nothing readable starts there.
std::pair<long, std::size_t> CodePointAt(std::string_view body, std::size_t at) {
  const auto c = static_cast<unsigned char>(body[at]);
  if (c >= 0x80) {
    char32_t rune = 0;
    const std::size_t n = util::ValidRuneLength(body, at, &rune);
    if (n == 0) return {-1, at + 1};
    return {static_cast<long>(rune), at + n};
  }
  if (c != '\\') return {c, at + 1};
  std::size_t i = at;
  while (i < body.size() && body[i] == '\\') ++i;
  if (i == body.size()) return {-1, i};
  auto unit = [&](std::size_t u) -> long {  // the four digits after body[u] == 'u'
    if (u >= body.size() || body[u] != 'u' || body.size() - u < 5) return -1;
    long v = 0;
    for (std::size_t k = u + 1; k < u + 5; ++k) {
      const int d = HexValue(body[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  if (body[i] != 'u') {
    switch (body[i]) {
      case 'n': return {'\n', i + 1};
      case 't': return {'\t', i + 1};
      case 'r': return {'\r', i + 1};
      case 'b': return {'\b', i + 1};
      case 'f': return {'\f', i + 1};
      default: return {static_cast<unsigned char>(body[i]), i + 1};
    }
  }
  const long high = unit(i);
  if (high < 0) return {-1, i};
  std::size_t end = i + 5;
  if (high >= 0xD800 && high <= 0xDBFF) {
    std::size_t j = end;
    while (j < body.size() && body[j] == '\\') ++j;
    const long low = j > end ? unit(j) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), j + 5};
    }
  }
  return {high, end};
}

// Where the secret member's name, as the configuration's decoder would take it, ends when it is
// written from `at` on: letters in either case, KELVIN SIGN for k and LONG S for s (the only
// non-ASCII characters that fold onto ASCII letters), each possibly escaped. npos otherwise.
std::size_t NameEndAt(std::string_view body, std::size_t at) {
  std::size_t i = at;
  for (const char want : kSecretMember) {
    if (i >= body.size()) return std::string_view::npos;
    auto [cp, next] = CodePointAt(body, i);
    if (cp >= 'A' && cp <= 'Z') cp |= 0x20;
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x17F) cp = 's';
    if (cp != want) return std::string_view::npos;
    i = next;
  }
  return i;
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
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::size_t name_end = NameEndAt(body, i);
    if (name_end == std::string_view::npos) continue;
    // The member's name, then its closing quote (escaped or not), then ':' or '='.
    std::size_t at = name_end;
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
    const std::string shown = BodyForLog(body);
    log::Error("could not parse API response: %s", util::Outside(shown, shown.size()));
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
    const std::string shown = BodyForLog(*response->body);
    return util::Errorf("response status code %d, body %s", response->status,
                        util::Outside(shown, shown.size()));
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
    const std::string shown = BodyForLog(*response->body);
    return util::Errorf("response status code %d, body %s", response->status,
                        util::Outside(shown, shown.size()));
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
