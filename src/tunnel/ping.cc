/*
 * ICMP echo over one socket per run. Pinger::New turns text into a target address, trying numeric
 * forms first and the resolver otherwise. Run opens a raw or datagram ICMP socket, sends requests
 * on a timer, and matches replies to them by sequence number through a map of send times. Packets
 * are built and checked by hand: the IPv4 checksum is computed here and the ICMPv6 one is left to
 * the kernel. PingTier ties these together: it takes the host out of a tier's allowed network,
 * pings it once, and records the outcome in the metrics however the ping ends.
 */
#include "tunnel/ping.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.h"
#include "metrics/counters.h"
#include "util/checksum.h"
#include "util/error.h"

namespace zorlin::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Type and code take one byte each, then checksum, identifier and sequence take two bytes each;
// the payload follows.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kPayloadSize = 16;
constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;

// From linux/icmp.h, which cannot be included together with net/if.h.
constexpr int kIcmpFilter = 1;
// Mirrors the kernel's ICMP filter: a set bit blocks the ICMP type of that number.
struct IcmpFilter {
  std::uint32_t blocked_types;
};

// Owns a descriptor and closes it on scope exit, so every return from Run releases the socket; a
// negative descriptor is left alone.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

// RFC 1071. ICMPv6 has no use for it: its checksum covers a pseudo-header that only the kernel
// knows, so the kernel always fills it in.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint16_t>(~util::ChecksumFold(util::ChecksumAdd({data, size})));
}

std::array<std::uint8_t, kHeaderSize + kPayloadSize> EchoRequest(int family, std::uint16_t id,
                                                                 std::uint16_t seq) {
  // Zero-filled, so the checksum field counts as zero while the IPv4 sum is computed, as the
  // algorithm requires.
  std::array<std::uint8_t, kHeaderSize + kPayloadSize> packet{};
  packet[0] = family == AF_INET ? kEchoRequestV4 : kEchoRequestV6;
  // Identifier and sequence go in network byte order: id 0x1234 gives bytes 0x12, 0x34.
  packet[4] = static_cast<std::uint8_t>(id >> 8);
  packet[5] = static_cast<std::uint8_t>(id);
  packet[6] = static_cast<std::uint8_t>(seq >> 8);
  packet[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < kPayloadSize; ++i) {
    packet[kHeaderSize + i] = static_cast<std::uint8_t>(i);
  }
  if (family == AF_INET) {
    const std::uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
  }
  return packet;
}

struct ParsedReply {
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::size_t size = 0;  // the ICMP message
};

// Raw IPv4 sockets hand over the IP header too; the other three kinds start at the ICMP header.
std::optional<ParsedReply> ParseReply(int family, bool raw, const std::uint8_t* data,
                                      std::size_t size) {
  if (family == AF_INET && raw) {
    // The low nibble of the first byte counts the header in 32-bit words: 0x45 means 5 words,
    // which is 20 bytes. A header under 20 bytes or longer than the data is rejected.
    if (size < 20 || (data[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    if (header < 20 || header > size) return std::nullopt;
    data += header;
    size -= header;
  }
  if (size < kHeaderSize) return std::nullopt;
  // Only an echo reply with code 0 passes; echo requests and every other message are dropped.
  if (data[0] != (family == AF_INET ? kEchoReplyV4 : kEchoReplyV6) || data[1] != 0) {
    return std::nullopt;
  }
  return ParsedReply{
      .id = static_cast<std::uint16_t>((data[4] << 8) | data[5]),
      .seq = static_cast<std::uint16_t>((data[6] << 8) | data[7]),
      .size = size,
  };
}

// A raw socket sees every ICMP message of the host; letting only echo replies through spares
// the wake-ups. Replies are checked anyway, so a failure here changes nothing.
void FilterEchoReplies(int fd, int family) {
  if (family == AF_INET) {
    // Every bit is set except bit 0, so type 0, the echo reply, is the only type let through.
    IcmpFilter filter{.blocked_types = ~(1U << kEchoReplyV4)};
    (void)setsockopt(fd, SOL_RAW, kIcmpFilter, &filter, sizeof filter);
  } else {
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kEchoReplyV6, &filter);
    (void)setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
}

std::uint16_t RandomIdentifier() {
  std::uint16_t id = 0;
  // If the read is short or fails, for example because GRND_NONBLOCK finds the entropy pool not
  // yet ready, the identifier falls back to the clock mixed with the process id.
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
    id = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count() ^ ::getpid());
  }
  return id;
}

std::string ZoneText(std::uint32_t scope_id) {
  char name[IF_NAMESIZE] = {};
  // Uses the interface name when an interface has that index, and the bare number otherwise.
  if (if_indextoname(scope_id, name) != nullptr) return name;
  return std::to_string(scope_id);
}

std::string AddressText(const sockaddr_storage& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in4.sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  std::string text = buf;
  // A scoped address gets its zone back after a percent sign, so ParseNumeric can parse the text
  // again.
  if (in6.sin6_scope_id != 0) text += "%" + ZoneText(in6.sin6_scope_id);
  return text;
}

// An IPv4 address written in IPv6 form is pinged over IPv4, as its owner expects.
void UnmapV4(sockaddr_storage& address, socklen_t& size) {
  if (address.ss_family != AF_INET6) return;
  const auto in6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  std::memcpy(&in4.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  address = {};
  std::memcpy(&address, &in4, sizeof in4);
  size = sizeof in4;
}

std::string LowerFirst(std::string text) {
  // Lowers the first letter only when the second is not upper case, so "Name or service not known"
  // becomes "name or service not known" while a word written all in capitals stays whole.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Numeric forms only; nullopt leaves the text to the resolver.
std::optional<util::Result<std::pair<sockaddr_storage, socklen_t>>> ParseNumeric(
    const std::string& text) {
  sockaddr_storage address{};
  sockaddr_in in4{};
  // IPv4 text has no zone form, so text with a percent sign falls through to the IPv6 branch,
  // which parses only the host part before the sign.
  if (inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    std::memcpy(&address, &in4, sizeof in4);
    return std::pair{address, static_cast<socklen_t>(sizeof in4)};
  }
  const std::size_t percent = text.find('%');
  const std::string host = text.substr(0, percent);
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  in6.sin6_family = AF_INET6;
  if (percent != std::string::npos) {
    const std::string zone = text.substr(percent + 1);
    // An interface name is tried first. Only when no interface matches is the zone read as a
    // decimal index, so "fe80::1%7" gets scope 7 unless an interface is named 7.
    in6.sin6_scope_id = if_nametoindex(zone.c_str());
    if (in6.sin6_scope_id == 0) {
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(zone.c_str(), &end, 10);
      // The leading-digit test rejects the signs and spaces that strtoul would skip or accept. An
      // empty or bad zone is an error, not a hand-off to the resolver.
      if (zone.empty() || !std::isdigit(static_cast<unsigned char>(zone[0])) || *end != '\0' ||
          errno != 0 || n > UINT32_MAX) {
        return util::Errorf("invalid zone %q in address %q", zone, text);
      }
      in6.sin6_scope_id = static_cast<std::uint32_t>(n);
    }
  }
  std::memcpy(&address, &in6, sizeof in6);
  return std::pair{address, static_cast<socklen_t>(sizeof in6)};
}

util::Result<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps the list to one entry per address rather than one per socket
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why =
        rc == EAI_SYSTEM ? util::ErrnoText(errno) : LowerFirst(gai_strerror(rc));
    return util::Errorf("lookup %s: %s", name, why);
  }
  std::optional<std::pair<sockaddr_storage, socklen_t>> first;
  // The first IPv4 or IPv6 entry wins, in the order the resolver gives them; entries too large for
  // sockaddr_storage are skipped.
  for (const addrinfo* ai = list; ai != nullptr && !first; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        ai->ai_addrlen <= sizeof(sockaddr_storage)) {
      sockaddr_storage address{};
      std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
      first = std::pair{address, static_cast<socklen_t>(ai->ai_addrlen)};
    }
  }
  freeaddrinfo(list);
  if (!first) return util::Errorf("lookup %s: no IP address", name);
  return *first;
}

}  // namespace

util::Result<Pinger> Pinger::New(std::string_view address) {
  const std::string text(address);
  auto numeric = ParseNumeric(text);
  // An IPv6 address with an invalid zone fails here and never reaches the resolver; only text that
  // is not numeric is looked up.
  auto target = numeric ? std::move(*numeric) : Resolve(text);
  if (!target) return util::Fail(target.error());
  Pinger pinger;
  pinger.target_ = target->first;
  pinger.target_size_ = target->second;
  // Unmapping happens before AddressText, so the address text shown with each reply is the IPv4
  // form.
  UnmapV4(pinger.target_, pinger.target_size_);
  pinger.address_ = AddressText(pinger.target_);
  return pinger;
}

util::Status Pinger::Run() {
  const int family = target_.ss_family;
  const int type = privileged_ ? static_cast<int>(SOCK_RAW) : static_cast<int>(SOCK_DGRAM);
  const Socket sock(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             family == AF_INET ? static_cast<int>(IPPROTO_ICMP)
                                               : static_cast<int>(IPPROTO_ICMPV6)));
  if (sock.get() < 0) {
    return util::Errorf("open %s socket: %s", family == AF_INET ? "ICMP" : "ICMPv6",
                        util::Errno(errno));
  }
  if (privileged_) FilterEchoReplies(sock.get(), family);

  // The kernel's datagram sockets put their own identifier into requests and hand a socket only
  // the replies that carry it, so only raw sockets need to check it.
  const std::uint16_t id = RandomIdentifier();
  const Clock::time_point start = Clock::now();
  // Saturates instead of overflowing. The default timeout is nanoseconds::max, which would run
  // past the clock's range, so the deadline becomes time_point::max, and the wait below treats
  // that as no limit.
  const Clock::time_point deadline =
      timeout_ >= Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout_;
  // Send times keyed by sequence number. The entry is erased on the first match, which is what
  // drops duplicate replies.
  std::unordered_map<std::uint16_t, Clock::time_point> pending;
  long long sent = 0;
  long long delivered = 0;  // requests the kernel took
  long long received = 0;
  Clock::time_point next_send = start;
  std::vector<std::uint8_t> buffer(65536);

  for (;;) {
    Clock::time_point now = Clock::now();
    const bool more_to_send = count_ <= 0 || sent < count_;
    // The run is done once every request is sent and each request the kernel took has its reply;
    // requests that failed to send are not waited for.
    if (!more_to_send && received >= delivered) return {};
    // The deadline is checked only after a first send, so even a zero timeout sends one request.
    if (sent > 0 && now >= deadline) return {};
    if (more_to_send && now >= next_send) {
      // The sequence wraps after 65535: request 65536 gets 0 again and replaces any unanswered
      // entry with that number.
      const auto seq = static_cast<std::uint16_t>(sent);
      const auto packet = EchoRequest(family, id, seq);
      ssize_t n;
      do {
        n = ::sendto(sock.get(), packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target_), target_size_);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && sent == 0) return util::Errorf("send to %s: %s", address_, util::Errno(errno));
      // A later request that cannot go out is simply not answered; the run goes on.
      if (n >= 0) {
        pending[seq] = now;
        ++delivered;
      }
      ++sent;
      next_send = interval_ >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                              : now + interval_;
      continue;
    }

    Clock::time_point wake = deadline;
    if (more_to_send && next_send < wake) wake = next_send;
    timespec wait{};
    timespec* wait_ptr = nullptr;
    // When there is no finite wake time the pointer stays null, and ppoll then waits with no
    // limit.
    if (wake != Clock::time_point::max()) {
      const auto left = std::max(wake - now, Clock::duration::zero());
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      wait.tv_sec = static_cast<time_t>(secs.count());
      wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
      wait_ptr = &wait;
    }
    pollfd pfd{.fd = sock.get(), .events = POLLIN, .revents = 0};
    const int ready = ::ppoll(&pfd, 1, wait_ptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure ends the run without an error.
      return {};
    }
    if (ready == 0) continue;

    // Also on an error event alone: reading is what clears a pending socket error, and without
    // it the next poll would return at once, again and again.
    for (;;) {
      // The socket is non-blocking, so this loop drains every queued datagram and stops on EAGAIN
      // or any other error.
      const ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      now = Clock::now();
      const auto reply =
          ParseReply(family, privileged_, buffer.data(), static_cast<std::size_t>(n));
      // On a raw socket the identifier must be this run's own, because replies meant for other
      // pingers on the host arrive too.
      if (!reply || (privileged_ && reply->id != id)) continue;
      const auto it = pending.find(reply->seq);
      if (it == pending.end()) continue;
      // The round trip runs from the send time stored in `pending` to the moment recv returned the
      // reply.
      const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second);
      pending.erase(it);
      ++received;
      if (on_reply_) {
        on_reply_(EchoReply{.address = address_,
                            .bytes = static_cast<int>(reply->size),
                            .seq = static_cast<int>(reply->seq),
                            .rtt = rtt});
      }
    }
  }
}

namespace detail {

std::optional<std::string> HostOfNetwork(std::string_view network) {
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host(network.substr(0, slash));
  const std::string_view prefix = network.substr(slash + 1);
  if (prefix.empty()) return std::nullopt;
  int bits = 0;
  for (const char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // The limit is checked at each digit, so a long prefix stops before it can overflow; 128
    // covers IPv6.
    if (bits > 128) return std::nullopt;
  }

  char buf[INET6_ADDRSTRLEN] = {};
  in_addr in4{};
  if (inet_pton(AF_INET, host.c_str(), &in4) == 1) {
    if (bits > 32) return std::nullopt;
    inet_ntop(AF_INET, &in4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr in6{};
  if (inet_pton(AF_INET6, host.c_str(), &in6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    inet_ntop(AF_INET, &in6.s6_addr[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &in6, buf, sizeof buf);
  }
  return std::string(buf);
}

void PingTier(const servicetunnel::AccessTier& tier, std::chrono::nanoseconds timeout,
              const PingerFactory& new_pinger, bool privileged) {
  // Every way out counts the ping once: answered, or failed for whatever reason.
  bool answered = false;
  // Its destructor reports the outcome on every return. It holds references, and `answered` is
  // declared before it, so the flag is still alive, and holds its final value, when the count is
  // destroyed.
  struct Count {
    const std::string& tier;
    const bool& ok;
    ~Count() { metrics::Get().PingDone(tier, ok); }
  } count{tier.AccessTierID, answered};
  const std::optional<std::string> host = HostOfNetwork(tier.AllowedIPs);
  if (!host) {
    log::Error("failed to parse allowed IPs of access tier %+v: %s", tier, tier.AllowedIPs);
    return;
  }
  util::Result<Pinger> pinger = new_pinger(*host);
  if (!pinger) {
    log::Error("failed to create new pinger for %s: %s", *host, pinger.error());
    return;
  }
  // One request, so Run ends at the first reply or at `timeout`.
  pinger->SetCount(1);
  pinger->SetTimeout(timeout);
  pinger->SetPrivileged(privileged);
  // The callback runs inside Run on this thread, so capturing `answered` by reference is enough.
  pinger->OnReply([&answered](const EchoReply& reply) {
    answered = true;
    log::Info("ping: {\"ip\":%q,\"bytes\":%d,\"icmp_seq\":%d,\"round_trip_time\":\"%v\"}",
              reply.address, reply.bytes, reply.seq, reply.rtt);
  });
  if (util::Status ran = pinger->Run(); !ran) {
    log::Error("ping failed to %s: %s", *host, ran.error());
  }
}

}  // namespace detail

void PingTier(const servicetunnel::AccessTier& tier, std::chrono::nanoseconds timeout) {
  detail::PingTier(tier, timeout, &Pinger::New, true);
}

}  // namespace zorlin::tunnel
