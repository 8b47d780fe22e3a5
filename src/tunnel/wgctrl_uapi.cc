/*
 * Talks to a tunnel device over its text control protocol. A request of key=value lines ending in
 * a blank line goes either to an in-process handler registered under the socket path or out over a
 * Unix stream socket, and the reply is read up to its first blank line. SetDevice renders a
 * DeviceConfig with FormatSetRequest and checks only the reply's closing errno line. GetDevice
 * sends a get request, and ParseGetReply builds a Device by attaching each line to the device or
 * to the most recent public_key. Connect, write and read all share one deadline, which
 * ExchangeLimit lengthens for large requests.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tunnel/wgctrl_internal.h"
#include "util/message_format.h"
#include "wg/in_process.h"

namespace zorlin::tunnel {
namespace uapi {
namespace {

// The blank line that ends every request and reply; replies are cut just after it.
constexpr std::string_view kEnd = "\n\n";

// Owns a descriptor and closes it on destruction, so every early return in Exchange releases the
// socket. Copying is deleted so a descriptor is never closed twice. A negative value, as from a
// failed socket(), is kept but not closed.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Succeeds only when the whole text is one number that fits T. Empty text, trailing characters and
// an out-of-range value all fail; for example "70000" into a uint16_t fails.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false once it has passed.
util::Result<bool> Wait(int fd, short events, Clock::time_point deadline) {
  // The remaining time is recomputed on each pass, so retrying after EINTR never runs past the
  // deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            Clock::now());
    // The remaining time rounds down to whole milliseconds. At zero or below, the deadline has
    // passed, and false tells the caller to report a timeout rather than an error.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The extra millisecond makes up for the truncation above, so poll does not wake just short of
    // the deadline. The cap of 2^30 ms keeps the value within int. A poll that times out returns
    // 0, loops back and is caught by the check above.
    const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return true;
    // Any failure other than an interrupted call carries its errno; EINTR retries with the time
    // that remains.
    if (rc < 0 && errno != EINTR) return util::Fail(util::ErrnoError(errno));
  }
}

std::string DurationText(std::chrono::milliseconds d) { return util::ToText(d); }

// A device takes its time with each peer it is given: a set request of ten thousand peers (about
// two megabytes) kept a device busy for longer than any fixed limit that suits a get. The limit
// of an exchange grows with what was sent, this much for each mebibyte.
constexpr std::chrono::milliseconds kLimitPerMiB{10000};

// Worked example: a base of 5000 ms and a 2 MiB request (2097152 bytes) give 5000 +
// 10000*2097152/1048576 = 25000 ms. Multiplying before dividing keeps small requests from rounding
// to nothing: 104858 bytes still add 1000 ms.
std::chrono::milliseconds ExchangeLimit(std::chrono::milliseconds base, std::size_t request_size) {
  return base + std::chrono::milliseconds(kLimitPerMiB.count() *
                                          static_cast<long long>(request_size) / (1 << 20));
}

}  // namespace

// Device-wide keys come first, then one block per peer opened by its public_key line, and every
// peer setting follows that line. A removed peer carries only remove=true. An endpoint that is
// neither IPv4 nor IPv6, or a keepalive outside 0..65535 seconds, fails the whole request before
// anything is sent.
util::Result<std::string> FormatSetRequest(const DeviceConfig& config) {
  std::string out = "set=1\n";
  if (config.private_key) out += "private_key=" + KeyHex(*config.private_key) + "\n";
  if (config.listen_port) out += "listen_port=" + std::to_string(*config.listen_port) + "\n";
  if (config.fwmark) out += "fwmark=" + std::to_string(*config.fwmark) + "\n";
  if (config.replace_peers) out += "replace_peers=true\n";
  for (const PeerConfig& peer : config.peers) {
    out += "public_key=" + KeyHex(peer.public_key) + "\n";
    if (peer.remove) {
      out += "remove=true\n";
      continue;
    }
    if (peer.update_only) out += "update_only=true\n";
    if (peer.preshared_key) out += "preshared_key=" + KeyHex(*peer.preshared_key) + "\n";
    if (peer.endpoint) {
      if (peer.endpoint->family() != AF_INET && peer.endpoint->family() != AF_INET6) {
        return util::Errorf("peer %s: invalid endpoint", KeyText(peer.public_key));
      }
      out += "endpoint=" + EndpointText(peer.endpoint) + "\n";
    }
    if (peer.persistent_keepalive) {
      const auto secs = peer.persistent_keepalive->count();
      // The range is checked on the count of seconds, so 70000s fails here with the peer's key in
      // the message.
      if (secs < 0 || secs > 65535) {
        return util::Errorf("peer %s: persistent keepalive %v out of range 0s..65535s",
                            KeyText(peer.public_key), *peer.persistent_keepalive);
      }
      out += "persistent_keepalive_interval=" + std::to_string(secs) + "\n";
    }
    if (peer.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const AllowedIP& ip : peer.allowed_ips) out += "allowed_ip=" + AllowedIPText(ip) + "\n";
  }
  out += "\n";
  return out;
}

// Takes the reply's status from its last line: the ending blank line is stripped, and whatever
// follows the last remaining newline must read errno=N. "errno=0\n\n" gives success.
util::Status ParseErrno(std::string_view reply) {
  std::string_view line = reply;
  if (line.ends_with(kEnd)) line.remove_suffix(kEnd.size());
  // With no newline left, the whole reply is the line to check, e.g. "errno=0".
  if (const std::size_t nl = line.rfind('\n'); nl != std::string_view::npos) {
    line = line.substr(nl + 1);
  }
  int err = 0;
  if (!line.starts_with("errno=") || !ParseNumber(line.substr(6), err)) {
    return util::Errorf("reply without errno line: %q", line);
  }
  // The device's own failure, not one of ours underneath: the number is text only, so that it is
  // never taken for the outcome of a call made here.
  if (err != 0) return util::Errorf("errno=%d (%s)", err, util::ErrnoText(err));
  return {};
}

// The errno line is checked first, so a failing device never yields a partly filled Device. Lines
// before the first public_key set device fields. Each public_key appends a peer that later lines
// fill in until the next one. Unknown keys are skipped, and parsing stops at a blank line or at
// the errno line.
util::Result<tunnel::Device> ParseGetReply(std::string_view reply, std::string name) {
  if (auto ok = ParseErrno(reply); !ok) return util::Fail(ok.error());
  tunnel::Device device;
  device.name = std::move(name);
  // Points into device.peers. After each emplace_back it is reassigned at once, and close_peer
  // uses it only before the next append.
  Peer* peer = nullptr;
  std::int64_t handshake_sec = 0;
  std::int64_t handshake_nsec = 0;
  // The handshake time arrives as two lines, so it is set only when the peer's block closes. A
  // time of 0 s and 0 ns leaves last_handshake unset. Both parts are reset so they never carry
  // over to the next peer.
  const auto close_peer = [&] {
    if (peer != nullptr && (handshake_sec != 0 || handshake_nsec != 0)) {
      timespec when{};
      when.tv_sec = static_cast<time_t>(handshake_sec);
      when.tv_nsec = static_cast<long>(handshake_nsec);
      peer->last_handshake = when;
    }
    handshake_sec = handshake_nsec = 0;
  };
  while (!reply.empty()) {
    const std::size_t nl = reply.find('\n');
    const std::string_view line = reply.substr(0, nl);
    // A last line with no newline still consumes the rest of the reply.
    reply.remove_prefix(nl == std::string_view::npos ? reply.size() : nl + 1);
    if (line.empty()) break;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return util::Errorf("malformed reply line %q", line);
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    const auto bad = [&] { return util::Errorf("invalid %s value %q", key, value); };
    // The errno line closes the data; ParseErrno has already checked its value.
    if (key == "errno") break;
    if (key == "public_key") {
      close_peer();
      auto k = ParseHexKey(value);
      if (!k) return bad();
      peer = &device.peers.emplace_back();
      peer->public_key = *k;
      continue;
    }
    // Before any public_key, lines describe the device; keys not handled here are ignored.
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return bad();
        device.private_key = *k;
        if (!k->IsZero()) {
          auto pub = PublicKeyOf(*k);
          if (!pub) return util::Fail(pub.error());
          device.public_key = *pub;
        }
      } else if (key == "listen_port") {
        if (!ParseNumber(value, device.listen_port)) return bad();
      } else if (key == "fwmark") {
        if (!ParseNumber(value, device.fwmark)) return bad();
      }
      continue;
    }
    if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return bad();
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto e = ParseEndpoint(value);
      if (!e) return util::Fail(e.error());
      peer->endpoint = *e;
    } else if (key == "last_handshake_time_sec") {
      if (!ParseNumber(value, handshake_sec)) return bad();
    } else if (key == "last_handshake_time_nsec") {
      // Nanoseconds must lie in 0..999999999 to form a valid timespec, so 1000000000 is refused.
      if (!ParseNumber(value, handshake_nsec) || handshake_nsec < 0 ||
          handshake_nsec >= 1000000000) {
        return bad();
      }
    } else if (key == "rx_bytes") {
      if (!ParseNumber(value, peer->rx_bytes)) return bad();
    } else if (key == "tx_bytes") {
      if (!ParseNumber(value, peer->tx_bytes)) return bad();
    } else if (key == "persistent_keepalive_interval") {
      std::uint16_t secs = 0;
      // Parsed as uint16_t, so a value over 65535 fails, matching the bound FormatSetRequest
      // enforces.
      if (!ParseNumber(value, secs)) return bad();
      peer->persistent_keepalive = std::chrono::seconds(secs);
    } else if (key == "allowed_ip") {
      auto ip = ParseAllowedIP(value);
      if (!ip) return util::Fail(ip.error());
      peer->allowed_ips.push_back(*ip);
    } else if (key == "protocol_version") {
      if (!ParseNumber(value, peer->protocol_version)) return bad();
    }
  }
  // The last peer has no following public_key to close its block.
  close_peer();
  return device;
}

// Returns the reply through its ending blank line and drops anything after it. A registered
// in-process handler answers directly; when it returns nothing, or none is registered, the socket
// is used. The one deadline bounds the whole exchange, not each step.
util::Result<std::string> Exchange(const std::string& path, std::string_view request,
                                   std::chrono::milliseconds timeout) {
  if (const auto local = wg::FindInProcessSocket(path)) {
    if (std::optional<std::string> reply = (*local)(request)) {
      const std::size_t end = reply->find(kEnd);
      if (end == std::string::npos) {
        return util::Errorf("read unix %s: connection closed before the end of the reply", path);
      }
      reply->resize(end + kEnd.size());
      return std::move(*reply);
    }
  }
  // The limit grows before the deadline is fixed, and error texts report the grown value.
  timeout = ExchangeLimit(timeout, request.size());
  const auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr keeps a terminating zero byte only if the path is shorter than sun_path, so a
  // path of exactly that size is refused.
  if (path.size() >= sizeof addr.sun_path) return util::Errorf("dial unix %s: path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so each step can wait against the deadline instead of blocking without limit.
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return util::Errorf("dial unix %s: socket: %s", path, util::Errno(errno));
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno == EAGAIN) {
    // A full backlog: the server may still take us before the deadline.
    for (;;) {
      auto ready = Wait(fd.get(), POLLOUT, deadline);
      if (!ready) return util::Errorf("dial unix %s: %s", path, ready.error());
      if (!*ready) return util::Errorf("dial unix %s: connect: no answer within %s", path,
                                       DurationText(timeout));
      rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      // EISCONN from a repeated connect means the earlier attempt completed. Any other error
      // leaves the loop and is reported below.
      if (rc == 0 || errno == EISCONN) break;
      if (errno != EAGAIN && errno != EINTR) break;
    }
    if (rc < 0 && errno == EISCONN) rc = 0;
  }
  if (rc < 0) return util::Errorf("dial unix %s: connect: %s", path, util::Errno(errno));

  while (!request.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an EPIPE error instead of raising
    // SIGPIPE.
    const ssize_t n = send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A partial send advances the view, and the loop sends the rest.
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return util::Errorf("write unix %s: %s", path, util::Errno(errno));
    // Only a full send buffer waits for room before the next try.
    auto ready = Wait(fd.get(), POLLOUT, deadline);
    if (!ready) return util::Errorf("write unix %s: %s", path, ready.error());
    if (!*ready) return util::Errorf("write unix %s: no progress within %s", path, DurationText(timeout));
  }

  std::string reply;
  char buf[4096];
  for (;;) {
    // The reply ends at its first blank line; a reply that starts with one is an empty answer.
    if (const std::size_t end = reply.find(kEnd); end != std::string::npos) {
      reply.resize(end + kEnd.size());
      return reply;
    }
    // The check above runs before each read, so a reply that is already complete is returned
    // without reading more.
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // End of stream before the blank line is an error, even if part of a reply has arrived.
    if (n == 0) {
      return util::Errorf("read unix %s: connection closed before the end of the reply", path);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return util::Errorf("read unix %s: %s", path, util::Errno(errno));
    auto ready = Wait(fd.get(), POLLIN, deadline);
    if (!ready) return util::Errorf("read unix %s: %s", path, ready.error());
    if (!*ready) return util::Errorf("read unix %s: no reply within %s", path, DurationText(timeout));
  }
}

// Fetches and parses the device's state; name is copied into the result and nothing else.
util::Result<tunnel::Device> GetDevice(const std::string& path, std::string name,
                                       std::chrono::milliseconds timeout) {
  auto reply = Exchange(path, "get=1\n\n", timeout);
  if (!reply) return util::Fail(reply.error());
  return ParseGetReply(*reply, std::move(name));
}

// Nothing is sent when the request cannot be formatted; the device's errno line decides success.
util::Status SetDevice(const std::string& path, const DeviceConfig& config,
                       std::chrono::milliseconds timeout) {
  auto request = FormatSetRequest(config);
  if (!request) return util::Fail(request.error());
  auto reply = Exchange(path, *request, timeout);
  if (!reply) return util::Fail(reply.error());
  return ParseErrno(*reply);
}

}  // namespace uapi

}  // namespace zorlin::tunnel
