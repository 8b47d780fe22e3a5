#pragma once

// The example SSH service: port 9022, OpenSSH user certificates of the configured CA only, a
// login shell of the example account on a pseudo-terminal.
//
//   auto server = sshd::Server::NewServer(config.ConnectorName);   // loads the host key
//   std::thread([&] { if (auto s = (*server)->Start(); !s) log::Error(s.error()); });
//   (*server)->UpdateSSHConfig(tunnel_config.SSHCAPublicKey);       // every new configuration

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/socket.h>

#include <functional>

#include "sshd/admission.h"
#include "sshd/auth.h"
#include "util/error.h"

namespace zorlin::sshd {

struct ServerOptions {
  std::string address = "0.0.0.0";
  int port = 9022;
  // The host key, an unencrypted private key in a form libssh reads (OpenSSH's own format
  // included). A deployment setting: the daemon never makes one.
  std::filesystem::path host_key = "/opt/zorlin/ssh_host_key";
  std::filesystem::path banner = "/opt/zorlin/banner.txt";
  // A connection must have logged in by then; libssh drops a request whose signature is bad
  // without an answer, which would otherwise hold the connection for ever.
  std::chrono::milliseconds auth_deadline = std::chrono::seconds(120);
  // Every client sends its version line and, after the key exchange, its first authentication
  // request at once; one that has not within these (counted from the accept) holds a share of
  // the connections still authenticating without any intent to log in, and is cut.
  std::chrono::milliseconds version_deadline = std::chrono::seconds(5);
  std::chrono::milliseconds first_auth_deadline = std::chrono::seconds(10);
  // Shares of the connections still authenticating; beyond them new ones are closed when
  // accepted.
  AdmissionLimits limits;
  int max_auth_failures = 6;
  Clock now = SystemSeconds;
  // Draws the random early drop's number in [0, 100); random unless a test fixes it.
  std::function<int()> percent;
  // accept4 on the listening socket, close-on-exec; a test makes it fail.
  std::function<int(int, sockaddr_storage*, socklen_t*)> accept;
};

class Server {
public:
  // Fails only when the host key cannot be loaded: "Failed to generate host key, err: %s".
  static util::Result<std::unique_ptr<Server>> NewServer(std::string connector_name,
                                                         ServerOptions options = {});
  ~Server();

  // Listens and serves for ever; returns only when listening fails ("Failed to listen on %s").
  util::Status Start();

  // Replaces the trusted CA key (authorized-keys form; stored as given, also when empty).
  void UpdateSSHConfig(const std::string& ca_public_key);

  // The bound port once Start listens (tests listen on port 0); 0 before.
  int port() const { return bound_port_.load(); }

  struct Impl;

private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<int> bound_port_{0};
};

}  // namespace zorlin::sshd
