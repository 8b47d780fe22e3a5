#pragma once

// The health and metrics endpoint: plain HTTP/1.1 on one address, one I/O thread for every
// connection, answering
//   GET /metrics  the text exposition of exposition.h
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 or 503 with the readiness verdict's one-line reason
// Nothing of it exists unless the operator asked for it: no socket, no thread.
//
//   auto server = metrics::Server::Start(settings);   // listening when it returns
//   if (!server) log::Error(server.error());

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/readiness.h"
#include "util/error.h"

namespace zorlin::metrics {

struct ListenAddress {
  std::string host;  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 0;
  bool loopback = false;
};

// "127.0.0.1:9480" or "[::1]:9480"; numeric addresses only, so that a name never decides where
// the daemon listens.
util::Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServerSettings {
  ListenAddress listen;
  // A scraper, a probe or two: a few connections are plenty, more are closed at once.
  std::size_t max_connections = 16;
  // A request must arrive whole, and its answer leave, within this; an idle kept-alive
  // connection is closed after it too.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::function<std::string()> metrics;
  std::function<Verdict()> readiness;
};

class Server {
public:
  // Binds and starts the I/O thread.
  static util::Result<std::unique_ptr<Server>> Start(ServerSettings settings);
  ~Server();  // stops the thread and closes every socket
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  struct Impl;

private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorlin::metrics
