#include "wg/uapi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "util/message_format.h"
#include "util/outside_text.h"
#include "wg/in_process.h"

namespace zorlin::wg {

namespace {

std::unexpected<UapiError> Invalid(std::string text) {
  return std::unexpected(UapiError{kUapiErrorInvalid, std::move(text)});
}

template <class T>
bool ParseUnsigned(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// How much of an unknown name a log line repeats: as long as the longest name the protocol has.
constexpr std::size_t kNameRun = 32;
// How much of a refused number or flag a log line repeats: enough for any number the protocol
// takes, too little to be much of a key pasted in the wrong place.
constexpr std::size_t kValueRun = 12;
constexpr std::size_t kEndpointRun = 64;

// An unknown key or operation as a log line may show it. Such a line can be a key someone
// pasted (a base64 key ends in "=", so all of it reads as a name): only the run of name
// characters it starts with is repeated, and the full length when there is more.
util::OutsideText NameText(std::string_view name) {
  std::size_t n = 0;
  while (n < name.size() && n < kNameRun && ((name[n] >= 'a' && name[n] <= 'z') || name[n] == '_')) {
    ++n;
  }
  return util::Outside(name, n);
}

util::OutsideText ValueText(std::string_view value) { return util::Outside(value, kValueRun); }

// A flag key takes only "true".
bool IsTrue(std::string_view value) { return value == "true"; }

std::optional<UapiError> DeviceLine(UapiSet& set, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = conf::ParseHexKey(value);
    if (!k) return UapiError{kUapiErrorInvalid, "failed to set private_key: " + k.error().message()};
    set.private_key = *k;
  } else if (key == "listen_port") {
    std::uint16_t port = 0;
    if (!ParseUnsigned(value, port)) {
      return UapiError{kUapiErrorInvalid, util::Sprintf("failed to parse listen_port: %q", ValueText(value))};
    }
    set.listen_port = port;
  } else if (key == "fwmark") {
    std::uint32_t mark = 0;
    if (!ParseUnsigned(value, mark)) {
      return UapiError{kUapiErrorInvalid, util::Sprintf("invalid fwmark: %q", ValueText(value))};
    }
    set.fwmark = mark;
  } else if (key == "replace_peers") {
    if (!IsTrue(value)) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to set replace_peers, invalid value: %q", ValueText(value))};
    }
    set.replace_peers = true;
  } else {
    return UapiError{kUapiErrorInvalid, util::Sprintf("invalid UAPI device key: %q", NameText(key))};
  }
  return std::nullopt;
}

std::optional<UapiError> PeerLine(UapiPeer& peer, std::string_view key, std::string_view value) {
  if (key == "update_only") {
    if (!IsTrue(value)) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to set update only, invalid value: %q", ValueText(value))};
    }
    peer.update_only = true;
  } else if (key == "remove") {
    if (!IsTrue(value)) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to set remove, invalid value: %q", ValueText(value))};
    }
    peer.remove = true;
  } else if (key == "preshared_key") {
    auto k = conf::ParseHexKey(value);
    if (!k) return UapiError{kUapiErrorInvalid, "failed to set preshared key: " + k.error().message()};
    peer.preshared_key = *k;
  } else if (key == "endpoint") {
    auto e = conf::ParseEndpoint(value);
    if (!e) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to set endpoint %q: %s", util::Outside(value, kEndpointRun),
                                                    util::Outside(e.error().message()))};
    }
    peer.endpoint = *e;
  } else if (key == "persistent_keepalive_interval") {
    std::uint16_t secs = 0;
    if (!ParseUnsigned(value, secs)) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to set persistent keepalive interval: %q", ValueText(value))};
    }
    peer.persistent_keepalive = secs;
  } else if (key == "replace_allowed_ips") {
    if (!IsTrue(value)) {
      return UapiError{kUapiErrorInvalid,
                       util::Sprintf("failed to replace allowedips, invalid value: %q", ValueText(value))};
    }
    peer.allowed_ips.push_back({AllowedIPChange::Kind::kReplace, {}});
  } else if (key == "allowed_ip") {
    AllowedIPChange change;
    if (value.starts_with('-')) {
      change.kind = AllowedIPChange::Kind::kRemove;
      value.remove_prefix(1);
    }
    auto ip = conf::ParseAllowedIP(value);
    if (!ip) {
      return UapiError{kUapiErrorInvalid, "failed to set allowed ip: " + ip.error().message()};
    }
    change.ip = *ip;
    peer.allowed_ips.push_back(change);
  } else if (key == "protocol_version") {
    if (value != "1") {
      return UapiError{kUapiErrorInvalid, util::Sprintf("invalid protocol version: %q", ValueText(value))};
    }
  } else {
    return UapiError{kUapiErrorInvalid, util::Sprintf("invalid UAPI peer key: %q", NameText(key))};
  }
  return std::nullopt;
}

}  // namespace

std::vector<AllowedIps::Change> TableChanges(std::span<const AllowedIPChange> changes) {
  std::vector<AllowedIps::Change> out;
  out.reserve(changes.size());
  for (const AllowedIPChange& c : changes) {
    AllowedIps::Change& t = out.emplace_back();
    switch (c.kind) {
      case AllowedIPChange::Kind::kAdd: t.kind = AllowedIps::Change::Kind::kAdd; break;
      case AllowedIPChange::Kind::kRemove: t.kind = AllowedIps::Change::Kind::kRemove; break;
      case AllowedIPChange::Kind::kReplace: t.kind = AllowedIps::Change::Kind::kReplace; break;
    }
    t.address = c.ip.address;
    t.size = c.ip.family == AF_INET ? 4 : 16;
    t.cidr = c.ip.cidr;
  }
  return out;
}

std::expected<UapiSet, UapiError> ParseUapiSet(std::string_view lines) {
  UapiSet set;
  UapiPeer* peer = nullptr;
  while (!lines.empty()) {
    const std::size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The line may be a key someone pasted; only its length is safe to repeat.
      return std::unexpected(UapiError{
          kUapiErrorProtocol, fmt::format("failed to parse line of {} bytes", line.size())});
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = conf::ParseHexKey(value);
      if (!k) return Invalid("failed to get peer by public key: " + k.error().message());
      peer = &set.peers.emplace_back();
      peer->public_key = *k;
      continue;
    }
    auto err = peer == nullptr ? DeviceLine(set, key, value) : PeerLine(*peer, key, value);
    if (err) return std::unexpected(std::move(*err));
  }
  return set;
}

std::string FormatUapiGet(const conf::Device& snapshot) {
  std::string out;
  const auto line = [&out](std::string_view key, const auto& value) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  };
  if (!snapshot.private_key.IsZero()) line("private_key", conf::KeyHex(snapshot.private_key));
  if (snapshot.listen_port != 0) line("listen_port", snapshot.listen_port);
  if (snapshot.fwmark != 0) line("fwmark", snapshot.fwmark);
  for (const conf::Peer& peer : snapshot.peers) {
    line("public_key", conf::KeyHex(peer.public_key));
    line("preshared_key", conf::KeyHex(peer.preshared_key));
    line("protocol_version", 1);
    if (peer.endpoint) line("endpoint", conf::EndpointText(peer.endpoint));
    const timespec when = peer.last_handshake.value_or(timespec{});
    line("last_handshake_time_sec", static_cast<std::int64_t>(when.tv_sec));
    line("last_handshake_time_nsec", static_cast<std::int64_t>(when.tv_nsec));
    line("tx_bytes", peer.tx_bytes);
    line("rx_bytes", peer.rx_bytes);
    line("persistent_keepalive_interval", peer.persistent_keepalive.count());
    for (const conf::AllowedIP& ip : peer.allowed_ips) line("allowed_ip", conf::AllowedIPText(ip));
  }
  return out;
}

// ---- The server ----

namespace {

using Clock = std::chrono::steady_clock;

// "what: text of err", keeping the number for callers that must tell failures apart.
util::Error ErrText(std::string_view what, int err) {
  return util::Error(fmt::format("{}: {}", what, util::ErrnoText(err)), err);
}

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

private:
  int fd_ = -1;
};

struct Connection {
  Fd fd;
  std::string in;
  std::string out;
  Clock::time_point deadline;
  bool peerClosed = false;  // no more input; close once the output is gone
  bool closeAfterOutput = false;
};

util::Result<sockaddr_un> UnixAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return util::Fail("listen unix " + text + ": path too long");
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// True when something accepts connections on the socket file.
bool Answers(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  // A full backlog is still a live server.
  return rc == 0 || errno == EAGAIN;
}

}  // namespace

struct UapiServer::Impl {
  // What an in-process request reaches the server through; it outlives the server, and once
  // `impl` is null no request reaches it any more.
  struct Gate {
    std::shared_mutex mu;  // shared for the whole of a request, exclusive to close the gate
    Impl* impl = nullptr;
  };

  UapiHandler& handler;
  UapiServerOptions options;
  std::filesystem::path path;
  Fd listener;
  Fd wake;
  Fd watch;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> closing{false};
  std::list<Connection> conns;
  // The handler's calls, from the server's thread and from in-process requests.
  std::mutex handlerMu;
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // While Serve runs. Opened on the server's thread and closed from whichever thread calls
  // Close, so it has a lock of its own.
  std::mutex inProcessMu;
  InProcessSocket inProcess;

  Impl(UapiHandler& h, UapiServerOptions o, std::filesystem::path p)
      : handler(h), options(std::move(o)), path(std::move(p)) {}

  ~Impl() {
    CloseGate();
    // Only our own file: a later server of the same name may have replaced it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }

  void LogError(std::string_view text) {
    if (options.logError) options.logError(text);
  }

  // Opens the in-process way in: from here on this process's control client is answered on
  // its own thread.
  void OpenGate() {
    std::lock_guard registration(inProcessMu);
    // A Close that came before the server's thread got here keeps the gate shut.
    if (closing.load()) return;
    {
      std::unique_lock lock(gate->mu);
      gate->impl = this;
    }
    inProcess = InProcessSocket(path, [gate = gate](std::string_view request) -> std::optional<std::string> {
      std::shared_lock lock(gate->mu);
      if (gate->impl == nullptr) return std::nullopt;
      return gate->impl->Respond(request);
    });
  }

  // Waits for in-process requests under way; none come after.
  void CloseGate() {
    {
      std::lock_guard registration(inProcessMu);
      inProcess.Withdraw();
    }
    std::unique_lock lock(gate->mu);
    gate->impl = nullptr;
  }

  // One request and its whole answer, as a connection that sends it and closes would get.
  std::string Respond(std::string_view request) {
    Connection c;
    c.in = request;
    c.peerClosed = true;
    Process(c);
    return std::move(c.out);
  }

  conf::Device HandlerGet() {
    std::lock_guard lock(handlerMu);
    return handler.Get();
  }

  int HandlerSet(const UapiSet& set, std::string& reason) {
    std::lock_guard lock(handlerMu);
    return handler.Set(set, reason);
  }

  util::Status Bind() {
    auto addr = UnixAddress(path);
    if (!addr) return util::Fail(addr.error());
    std::error_code ec;
    const auto dir = path.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return util::Fail("mkdir " + dir.string() + ": " + ec.message());
      ::chmod(dir.c_str(), 0755);
    }
    listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return util::Fail(ErrText("socket", errno));
    const auto bind = [&] {
      return ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    };
    if (bind() < 0) {
      if (errno != EADDRINUSE) return util::Fail(ErrText("listen unix " + path.string(), errno));
      if (Answers(*addr)) return util::Fail("unix socket in use");
      if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        return util::Fail(ErrText("remove " + path.string(), errno));
      }
      if (bind() < 0) return util::Fail(ErrText("listen unix " + path.string(), errno));
    }
    // Nobody can connect before listen, so the file is private before it is reachable.
    struct stat st{};
    if (::chmod(path.c_str(), 0700) < 0 || ::lstat(path.c_str(), &st) < 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return util::Fail(ErrText("chmod " + path.string(), err));
    }
    dev = st.st_dev;
    ino = st.st_ino;
    if (::listen(listener.get(), SOMAXCONN) < 0) return util::Fail(ErrText("listen", errno));
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return util::Fail(ErrText("eventfd", errno));
    watch = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0) return util::Fail(ErrText("inotify", errno));
    if (::inotify_add_watch(watch.get(), path.c_str(), IN_ATTRIB | IN_DELETE_SELF) < 0) {
      return util::Fail(ErrText("inotify watch " + path.string(), errno));
    }
    return {};
  }

  // Nonzero when the socket file is no longer ours.
  util::Status StillThere() {
    struct stat st{};
    if (::lstat(path.c_str(), &st) < 0) return util::Fail(ErrText("lstat " + path.string(), errno));
    if (st.st_dev != dev || st.st_ino != ino) return util::Fail("socket file " + path.string() + " replaced");
    return {};
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;  // EAGAIN, or a connection that died in the backlog
      if (options.maxConnections == 0) {
        ::close(fd);
        continue;
      }
      if (conns.size() >= options.maxConnections) {
        // The one nearest its deadline has had the longest to send its request.
        conns.erase(std::min_element(conns.begin(), conns.end(),
                                     [](const Connection& a, const Connection& b) {
                                       return a.deadline < b.deadline;
                                     }));
      }
      auto it = conns.emplace(conns.end());
      it->fd = Fd(fd);
      it->deadline = Clock::now() + options.requestTimeout;
      // A tool writes its request as it connects: answered now, it cannot be pushed out by
      // whoever connects next.
      if (!Step(*it, POLLIN)) conns.erase(it);
    }
  }

  // Reads what `revents` says is there, answers and writes. False: close the connection.
  bool Step(Connection& c, short revents) {
    bool keep = true;
    if (revents & (POLLIN | POLLHUP | POLLERR)) keep = OnReadable(c);
    keep = keep && Flush(c);
    // Done once everything owed is written.
    if (c.out.empty() && (c.closeAfterOutput || c.peerClosed)) keep = false;
    return keep;
  }

  // Answers every complete request in the input. False: close the connection now.
  bool Process(Connection& c) {
    for (;;) {
      if (c.closeAfterOutput) return true;
      const std::size_t nl = c.in.find('\n');
      if (nl == std::string::npos) {
        return c.in.size() <= options.maxRequest;
      }
      const std::string_view op(c.in.data(), nl);
      if (op == "get=1") {
        if (c.in.size() < nl + 2) {
          if (c.peerClosed) return false;
          return true;
        }
        const char next = c.in[nl + 1];
        c.in.erase(0, nl + 2);
        if (next != '\n') {
          Answer(c, kUapiErrorInvalid, util::Sprintf("trailing character in UAPI get: %q", std::string_view(&next, 1)));
          continue;
        }
        c.out += FormatUapiGet(HandlerGet());
        c.out += "errno=0\n\n";
        Answered(c);
        continue;
      }
      if (op == "set=1") {
        const std::size_t end = c.in.find("\n\n", nl);
        std::size_t bodyEnd;
        if (end == nl) {
          bodyEnd = nl;  // "set=1\n\n": nothing to change
        } else if (end == std::string::npos) {
          if (c.in.size() > options.maxRequest) return false;
          if (!c.peerClosed) return true;
          // The end of input ends a set request as a blank line would.
          c.in += '\n';
          continue;
        } else {
          bodyEnd = end;
        }
        const std::string_view body =
            bodyEnd > nl ? std::string_view(c.in).substr(nl + 1, bodyEnd - nl) : std::string_view();
        auto set = ParseUapiSet(body);
        if (!set) {
          Answer(c, set.error().code, set.error().text);
        } else {
          std::string reason;
          const int code = HandlerSet(*set, reason);
          Answer(c, code, reason);
        }
        c.in.erase(0, bodyEnd + 2);
        continue;
      }
      LogError(util::Sprintf("invalid UAPI operation: %q", NameText(op.substr(0, op.find('=')))));
      c.closeAfterOutput = true;
      c.in.clear();
      return true;
    }
  }

  void Answer(Connection& c, int code, std::string_view reason) {
    if (code != 0) LogError(fmt::format("IPC error {}: {}", code, reason));
    fmt::format_to(std::back_inserter(c.out), "errno={}\n\n", code);
    Answered(c);
  }

  // The next request has its own time, from now.
  void Answered(Connection& c) { c.deadline = Clock::now() + options.requestTimeout; }

  // False: close it.
  bool OnReadable(Connection& c) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        // Bytes that come do not buy time: a request trickled in must still be whole in time.
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > options.maxRequest + 2) break;
        continue;
      }
      if (n == 0) {
        c.peerClosed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    return Process(c);
  }

  // False: the connection failed.
  bool Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        c.deadline = Clock::now() + options.requestTimeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;
    }
    return true;
  }

  util::Status Serve() {
    OpenGate();
    util::Status served = Loop();
    CloseGate();
    return served;
  }

  util::Status Loop() {
    std::vector<pollfd> fds;
    std::vector<std::list<Connection>::iterator> order;
    while (!closing.load()) {
      if (auto there = StillThere(); !there) return there;
      fds.clear();
      order.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      fds.push_back({watch.get(), POLLIN, 0});
      fds.push_back({listener.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        short events = it->peerClosed ? 0 : POLLIN;
        if (!it->out.empty()) events |= POLLOUT;
        fds.push_back({it->fd.get(), events, 0});
        order.push_back(it);
        next = std::min(next, it->deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return util::Fail(ErrText("poll", errno));
      }
      if (fds[1].revents != 0) {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
      }
      if (fds[2].revents & (POLLERR | POLLNVAL)) return util::Fail("accept: listener failed");
      const auto now = Clock::now();
      for (std::size_t i = 0; i < order.size(); ++i) {
        Connection& c = *order[i];
        bool keep = Step(c, fds[3 + i].revents);
        if (now >= c.deadline) keep = false;
        if (!keep) conns.erase(order[i]);
      }
      if (fds[2].revents & POLLIN) Accept();
    }
    return {};
  }
};

UapiServer::UapiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UapiServer::~UapiServer() = default;

util::Result<std::unique_ptr<UapiServer>> UapiServer::Listen(const std::filesystem::path& path,
                                                             UapiHandler& handler,
                                                             UapiServerOptions options) {
  auto impl = std::make_unique<Impl>(handler, std::move(options), path);
  if (auto ok = impl->Bind(); !ok) return util::Fail(ok.error());
  return std::unique_ptr<UapiServer>(new UapiServer(std::move(impl)));
}

util::Status UapiServer::Serve() { return impl_->Serve(); }

void UapiServer::Close() {
  impl_->closing.store(true);
  impl_->CloseGate();
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace zorlin::wg
