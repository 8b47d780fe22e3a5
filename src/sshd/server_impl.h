#pragma once

// What the accept loop and the connections it starts share; private to the SSH service.

#include <libssh/server.h>

#include <chrono>
#include <string>

#include "sshd/admission.h"
#include "sshd/cert.h"
#include "sshd/server.h"

namespace zorlin::sshd {

struct Server::Impl {
  std::string connector_name;
  ServerOptions options;
  CertAuthority auth;
  ssh_bind bind = nullptr;
  Admission admission;
  bool saturated = false;  // accept loop only

  Impl(std::string name, ServerOptions opts);
  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
  }
};

// Serves one accepted connection on the calling thread until it ends: the handshake, the
// certificate login and the sessions. Owns `session` and gives its admission slot back.
void ServeConnection(Server::Impl& server, ssh_session session, std::string remote, std::string ip,
                     SourceKey source, std::chrono::steady_clock::time_point accepted);

}  // namespace zorlin::sshd
