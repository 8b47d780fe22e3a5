#include "connector/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "connector/config.h"
#include "util/message_format.h"

namespace zorlin::connector {

namespace {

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

// An easy handle and the multi handle that runs it, whose cache keeps the easy handle's
// connections open between requests.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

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
  // Header and body bytes received, all answers together: what the stall limit watches.
  std::size_t received = 0;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->received += n;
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
  t->received += n;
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
  // Each idle handle keeps its own open connections, in the cache of the multi handle it is run
  // by. libcurl does not support handing one connection cache to concurrent threads, so reuse
  // comes from reusing the handles.
  std::vector<Handle> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // A handle with nothing in it when out of memory.
  Handle Take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      Cleanup(h);
      return {};
    }
    return h;
  }

  void Give(Handle h) {
    // Clears the options of the last request; the handle's open connections stay.
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    Cleanup(h);
  }

  static void Cleanup(Handle h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  std::chrono::steady_clock::time_point Now() const {
    return limits.now ? limits.now() : std::chrono::steady_clock::now();
  }

  CURLcode Perform(Handle h, Transfer& t, char* errbuf) const;
};

// Runs the transfer to its end under the stall and total limits, which are watched here on the
// injected clock rather than by libcurl on its own.
CURLcode HttpClient::Impl::Perform(Handle h, Transfer& t, char* errbuf) const {
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  const auto start = Now();
  auto last_moved = start;
  std::size_t moved = 0;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* msg = curl_multi_info_read(h.multi, &left);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      break;
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(h.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    const std::size_t now_moved = t.received + static_cast<std::size_t>(sent);
    const auto now = Now();
    if (now_moved != moved) {
      moved = now_moved;
      last_moved = now;
    }
    // The texts libcurl gives for its own limits of these kinds.
    if (now - last_moved >= limits.stall) {
      std::snprintf(errbuf, CURL_ERROR_SIZE,
                    "Operation too slow. Less than 1 bytes/sec transferred the last %lld seconds",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(limits.stall).count()));
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (now - start >= limits.total) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      curl_off_t got = 0;
      curl_off_t size = -1;
      curl_easy_getinfo(h.easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
      curl_easy_getinfo(h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
      if (size >= 0) {
        std::snprintf(errbuf, CURL_ERROR_SIZE,
                      "Operation timed out after %lld milliseconds with %lld out of %lld bytes "
                      "received",
                      static_cast<long long>(since.count()), static_cast<long long>(got),
                      static_cast<long long>(size));
      } else {
        std::snprintf(errbuf, CURL_ERROR_SIZE,
                      "Operation timed out after %lld milliseconds with %lld bytes received",
                      static_cast<long long>(since.count()), static_cast<long long>(got));
      }
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    long wait = limits.tick.count();
    long due = -1;
    if (curl_multi_timeout(h.multi, &due) == CURLM_OK && due >= 0 && due < wait) wait = due;
    if (curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // Abandoned midway, the connection is closed; finished, it stays in the multi handle's cache.
  curl_multi_remove_handle(h.multi, h.easy);
  return rc;
}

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
  for (const Handle& h : impl_->idle) Impl::Cleanup(h);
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

  const Handle handle = impl_->Take();
  if (handle.easy == nullptr) return util::Fail("out of memory");
  CURL* h = handle.easy;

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

  const CURLcode rc = impl_->Perform(handle, t, errbuf);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  impl_->Give(handle);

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

}  // namespace zorlin::connector
