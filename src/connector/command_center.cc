#include "connector/command_center.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "log/log.h"
#include "util/message_format.h"

namespace zorlin::connector {

namespace {

using servicetunnel::SatelliteTunnelConfig;

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
// Handles beyond this many are closed after use instead of kept; two tasks share the client.
constexpr std::size_t kMaxIdleHandles = 4;

void EnsureCurlInitialised() {
  // Must happen once before any thread uses libcurl; later calls only read the result.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Failures read `Get "url": reason`, so that one log line says what was attempted.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The URL's scheme, "http" or "https".
util::Result<std::string> CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return util::Fail("out of memory");
  // No scheme guessing: a URL without one is a configuration mistake, not a host name.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::Errorf("parse %q: %s", RedactURL(url), curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return util::Errorf("parse %q: missing protocol scheme", RedactURL(url));
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return util::Errorf("unsupported protocol scheme %q", s);
  return s;
}

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool too_big = false;
  // The status of the header block being read and whether it has ended. A followed redirect
  // starts a new block, so these describe the last answer.
  long status = 0;
  bool has_location = false;
  bool headers_done = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
    t->has_location = false;
    t->status = 0;
    t->body.clear();
    t->too_big = false;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim 1xx answers are followed by the real one.
    if (t->status >= 200) t->headers_done = true;
  } else if (line.size() > 9) {
    std::string name(line.substr(0, 9));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location:") t->has_location = true;
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->too_big = true;
    return 0;  // makes libcurl abort the transfer
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientLimits limits;
  std::string ca_file;
  std::string ca_dir;
  std::string http_proxy;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  // Each idle handle keeps its own open connections. libcurl does not support handing one
  // connection cache to concurrent threads, so reuse comes from reusing the handles.
  std::vector<CURL*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    // Clears the options of the last request; the handle's open connections stay.
    curl_easy_reset(h);
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientLimits limits) : impl_(std::make_unique<Impl>()) {
  EnsureCurlInitialised();
  impl_->limits = limits;
  // The same variables other TLS clients on the host honour, so one test or corporate root
  // reaches every client alike.
  impl_->ca_file = EnvOrEmpty("CURL_CA_BUNDLE");
  if (impl_->ca_file.empty()) impl_->ca_file = EnvOrEmpty("SSL_CERT_FILE");
  impl_->ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  // libcurl takes the proxy for plain HTTP only from lower-case http_proxy, a guard for CGI
  // programs whose request headers arrive as HTTP_* variables. A daemon has no such headers, and
  // HTTP_PROXY is how hosts are commonly configured.
  if (EnvOrEmpty("http_proxy").empty()) impl_->http_proxy = EnvOrEmpty("HTTP_PROXY");

  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

util::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  auto scheme = CheckURL(request.url);
  if (!scheme) return util::Fail(scheme.error());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would let a configured value smuggle in headers of its own. The value is not
    // quoted back: it may be the API key.
    if (value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos ||
        name.find_first_of(":\r\n ") != std::string::npos) {
      return util::Errorf("invalid value for header %q", name);
    }
    // libcurl drops a header given as "Name:"; "Name;" is its spelling for an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return util::Fail("out of memory");
    }
  }
  // The command center gets what the connector means to send and no more: no content type libcurl
  // would invent for a body, and no 100-continue round trip for large ones.
  if (!add_header("Expect:")) return util::Fail("out of memory");
  if (request.body && !add_header("Content-Type:")) return util::Fail("out of memory");

  CURL* h = impl_->Take();
  if (h == nullptr) return util::Fail("out of memory");

  Transfer t;
  t.max_body = impl_->limits.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Sent as configured: "//" and "/../" in the path are the command center's business.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The API key must not reach whatever host a redirect names.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Covers the TLS handshake as well.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(impl_->limits.stall.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limits.total.count()));
  // NO_PROXY still applies: libcurl consults it for an explicit proxy too.
  if (*scheme == "http" && !impl_->http_proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, impl_->http_proxy.c_str());
  }
  if (!impl_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
  if (!impl_->ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->ca_dir.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  impl_->Give(h);

  auto reason = [&]() -> std::string {
    if (t.too_big) return util::Sprintf("response body exceeds %d bytes", t.max_body);
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  };

  if (rc == CURLE_OK) return HttpResponse{status, std::move(t.body)};

  // An answer that ended its headers arrived unless it was a redirect being followed when the
  // failure struck; only then is the failure one of reading its body.
  const bool followed = t.status >= 300 && t.status < 400 && t.has_location;
  if (t.headers_done && !followed) {
    return HttpResponse{t.status, util::Fail(reason())};
  }
  return util::Errorf("%s %q: %s", MethodWord(request.method), RedactURL(request.url), reason());
}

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
