#pragma once

// The HTTP/HTTPS client the command center is reached through.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zorlin::connector {

// Bounds that protect the daemon from a command center that misbehaves. Only tests shorten them.
struct HttpClientLimits {
  // A transfer is abandoned when no byte has moved in either direction for this long.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // And whatever moves, when it has not ended after this long: a peer that sends a byte now and
  // then never stalls, and would hold the task that asked for good.
  std::chrono::milliseconds total = std::chrono::minutes(3);
  // Larger answers are refused rather than read into memory.
  std::size_t max_body = std::size_t{16} << 20;
  // The clock both limits are measured on; none means the steady clock. Tests pass a fast one.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // How long a transfer on which nothing happens waits before it looks at the clock again.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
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

}  // namespace zorlin::connector
