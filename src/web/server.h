#pragma once

// The example web service: HTTPS on 0.0.0.0:9443 (HTTP/1.1 only), one I/O thread serving every
// connection. "/assets/…" comes from the assets folder of the web root, every other path and
// method gets the page of page.h.
//
//   auto server = web::NewServer(name, cert_pem, key_pem);
//   if (!server) { log::Error(server.error()); return; }
//   (*server)->ServerStart();   // runs until serving fails

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/page.h"

namespace zorlin::web {

struct Settings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 9443;  // 0: any free port (tests)
  std::filesystem::path www_root = std::string(kWWWRoot);
  // Connections beyond this are closed as soon as they are accepted, so a flood cannot take the
  // descriptors the tunnel and the DNS proxy need.
  std::size_t max_connections = 4096;
  // One source (an IPv4 address, an IPv6 /64) holds at most this many of them, so that a crowd
  // from one place leaves room for everyone else.
  std::size_t max_connections_per_source = 256;
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 1 << 20;
  // A connection must send the first bytes of its TLS handshake within this. Until they come it
  // holds a socket and a timer only: its TLS state and buffers are made when they arrive.
  std::chrono::milliseconds first_bytes_timeout = std::chrono::seconds(5);
  // The TLS handshake, and each request from its first byte to its last, must finish within this;
  // so must writing each answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // How long a connection may wait for the first byte of its next request, the first included.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Once at least `burst` connections were open and three quarters of them have gone, the free
  // memory they leave is given back to the system, `release_delay` later (so that the rest of
  // the burst's closing is done first). Empty `release_memory`: the C library's malloc_trim.
  std::size_t burst = 64;
  std::chrono::milliseconds release_delay = std::chrono::seconds(1);
  std::function<void()> release_memory;
  // accept4(2); tests put a failing one in its place.
  std::function<int(int, sockaddr*, socklen_t*, int)> accept;
};

// The block of addresses that shares one source's share of the connections: an IPv4 address on
// its own (also written as an IPv4-mapped IPv6 address), an IPv6 address's /64, since one host
// is commonly given a whole /64.
struct SourceBlock {
  std::uint64_t high = 0, low = 0;
  bool operator==(const SourceBlock&) const = default;
};
SourceBlock SourceBlockOf(const sockaddr* address);

class Server {
public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "Web server: listening for connections", listens, and serves until serving fails;
  // returns that failure.
  util::Status ServerStart();

  // The two halves of ServerStart, for tests: Listen binds (port() is known afterwards), Serve
  // runs the I/O loop on the calling thread until Stop.
  util::Status Listen();
  util::Status Serve();
  std::uint16_t port() const;
  // Ends Serve from any thread.
  void Stop();
  // Connections open now, and those among them that hold TLS state; read from the serving
  // thread's point of view, for tests.
  std::size_t open_connections() const;
  std::size_t tls_connections() const;

  // The listener and its connections; only server.cc sees inside.
  struct Impl;

private:
  friend util::Result<std::unique_ptr<Server>> NewServer(std::string, std::string_view,
                                                         std::string_view, Settings);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loads the key pair and builds the TLS configuration; an unusable pair gives the TLS library's
// error and no server.
util::Result<std::unique_ptr<Server>> NewServer(std::string connector_name,
                                                std::string_view cert_pem, std::string_view key_pem,
                                                Settings settings = {});

}  // namespace zorlin::web
