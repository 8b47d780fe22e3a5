/*
 * Sets up the SSH server and runs its accept loop. NewServer reads a private host key that needs
 * no passphrase and gives it to a libssh bind; Start then opens an IPv4 listener and accepts
 * connections forever. Each accepted socket first passes admission control, which counts
 * connections still authenticating, both overall and per source. An admitted socket gets a libssh
 * session bound to it and is served on a detached thread. The admission slot taken here is
 * released on the failure paths below; otherwise the connection releases it once authentication
 * ends or the connection closes.
 */
#include "sshd/server.h"
#include "sshd/server_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "metrics/counters.h"
#include "log/panic.h"
#include "sshd/banner.h"
#include "sshd/cert.h"
#include "sshd/shell.h"
#include "util/message_format.h"
#include "util/outside_text.h"
#include "util/proc.h"

namespace zorlin::sshd {

namespace {

// Returns 0 to 99 on each call. The generator is seeded once and kept inside the mutable lambda,
// so each call advances the same sequence. Admission uses it when the options give no percent
// function.
std::function<int()> RandomPercent() {
  return [rng = std::minstd_rand(std::random_device{}())]() mutable {
    return static_cast<int>(rng() % 100);
  };
}

// The peer as "ip:port", and the bare IP for source-address checks.
std::pair<std::string, std::string> PeerOf(const sockaddr_storage& ss) {
  // Any other address family yields "?" for the log text and an empty IP.
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return {"?", ""};
  // INET6_ADDRSTRLEN is large enough for the text form of either family.
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return {util::Sprintf("%s:%d", host, port), host};
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  // IPv6 hosts are bracketed so that the port stays separable, e.g. "[::1]:2222".
  return {util::Sprintf("[%s]:%d", host, port), host};
}


// These errors mean the process or the system has run out of descriptors, buffers or memory. Only
// they make Start back off before it accepts again.
bool Exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// At most one line a second for a condition that can recur at every accept.
class Throttle {
public:
  // The first call is always due. After that a call is due only once a second has passed since the
  // last due call, so refused calls do not push the window forward.
  bool Due() {
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::seconds(1)) return false;
    said_ = true;
    last_ = now;
    return true;
  }

private:
  bool said_ = false;
  std::chrono::steady_clock::time_point last_;
};

util::Result<ssh_key> LoadHostKey(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Errorf("open %s: %s", file.string(), std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  ssh_key key = nullptr;
  // No passphrase or callback is passed, so an encrypted key fails here with the error below.
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return util::Errorf("%s: no private key that can be read without a passphrase",
                        file.string());
  }
  return key;
}

}  // namespace

Server::Impl::Impl(std::string name, ServerOptions opts)
    : connector_name(std::move(name)),
      options(std::move(opts)),
      auth(options.now),
      admission(options.limits, options.percent ? options.percent : RandomPercent()) {}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

util::Result<std::unique_ptr<Server>> Server::NewServer(std::string connector_name,
                                                       ServerOptions options) {
  // The library is initialised before any libssh object is created.
  ssh_init();
  auto impl = std::make_unique<Impl>(std::move(connector_name), std::move(options));
  auto key = LoadHostKey(impl->options.host_key);
  if (!key) return util::Errorf("Failed to generate host key, err: %s", key.error());
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) != SSH_OK) {
    ssh_key_free(*key);
    return util::Errorf("Failed to generate host key, err: %s", "the SSH library refused the key");
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::UpdateSSHConfig(const std::string& ca_public_key) {
  impl_->auth.UpdateSSHConfig(ca_public_key);
}

util::Status Server::Start() {
  const ServerOptions& o = impl_->options;
  const std::string where = util::Sprintf("%s:%d", o.address, o.port);
  // Only IPv4 is served: o.address must be an IPv4 literal, or inet_pton fails and Start returns
  // the listen error.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  int one = 1;
  if (fd < 0 || ::inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    if (fd >= 0) ::close(fd);
    return util::Errorf("Failed to listen on %s", where);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The actual port is read back, which differs from o.port when that is 0 and the kernel picks
  // one.
  bound_port_ = ntohs(addr.sin_port);
  log::Info("SSH server, Listening for client connections");
  Impl& impl = *impl_;
  // When o.accept is set, it replaces accept4 and must return a descriptor or -1 with errno set.
  auto accept = o.accept ? o.accept : [](int listener, sockaddr_storage* peer, socklen_t* size) {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), size, SOCK_CLOEXEC);
  };
  std::chrono::milliseconds backoff{0};
  Throttle accept_failed, source_full, early_drop;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int conn = accept(fd, &peer, &peer_len);
    if (conn < 0) {
      const int err = errno;
      if (accept_failed.Due()) {
        log::Info("failed to accept incoming connection (%s)", std::strerror(err));
      }
      if (Exhausted(err)) {
        // Trying again at once would fail again at once: wait, longer each time, until a
        // descriptor is free.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5),
                             std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const SourceKey source = SourceOf(peer);
    auto [remote, ip] = PeerOf(peer);
    // Take counts the connection against the limits. Every path below that starts no thread must
    // call Release, or the slot stays taken.
    const Admit verdict = impl.admission.Take(source);
    if (verdict != Admit::kYes) {
      metrics::Get().ssh_connections_refused.Add();
      ::close(conn);
      // The full-limit message is logged once per saturated stretch, because the next admitted
      // connection clears saturated.
      if (verdict == Admit::kFull && !impl.saturated) {
        impl.saturated = true;
        log::Info("%d SSH connections are still authenticating; closing new ones until one is done",
                  o.limits.full);
      } else if (verdict == Admit::kSourceFull && source_full.Due()) {
        log::Info("%d SSH connections from %s are still authenticating; closing its new ones",
                  o.limits.per_source, ip);
      } else if (verdict == Admit::kEarlyDrop && early_drop.Due()) {
        log::Info("%d SSH connections are still authenticating; dropping new ones at random",
                  impl.admission.total());
      }
      continue;
    }
    impl.saturated = false;
    metrics::Get().ssh_connections.Add();
    const auto accepted = std::chrono::steady_clock::now();
    ssh_session session = ssh_new();
    if (session == nullptr) {
      ::close(conn);
      impl.admission.Release(source);
      log::Info("failed to accept incoming connection (%s)", "out of memory");
      continue;
    }
    if (ssh_bind_accept_fd(impl.bind, session, conn) != SSH_OK) {
      log::Info("failed to accept incoming connection (%s)",
                util::Outside(ssh_get_error(impl.bind)));
      ssh_free(session);
      impl.admission.Release(source);
      continue;
    }
    // The thread takes over the session: the Connection's destructor disconnects and frees it and,
    // if authentication never finished, releases the admission slot.
    std::thread([&impl, session, remote, ip, source, accepted] {
      log::RunGuarded([&] { ServeConnection(impl, session, remote, ip, source, accepted); });
    }).detach();
  }
}

}  // namespace zorlin::sshd
