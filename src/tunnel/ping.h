#pragma once

// ICMP echo: a small client over raw or datagram ICMP sockets, and the one-request ping of an
// access tier whose replies go to the log.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "servicetunnel/satellite.h"
#include "util/error.h"

namespace zorlin::tunnel {

struct EchoReply {
  std::string address;  // the target's numeric address text
  int bytes = 0;        // ICMP header and payload as received
  int seq = 0;
  std::chrono::nanoseconds rtt{0};
};

// Sends echo requests to one target, ICMP or ICMPv6 after the target's address family, with a
// random identifier, sequence numbers from 0 and a 16-byte payload. Used from one thread.
class Pinger {
public:
  // A numeric address (IPv6 with an optional "%zone") or a name, resolved here to its first
  // address.
  static util::Result<Pinger> New(std::string_view address);

  // Requests to send; zero or less sends until the time limit. Default: until the time limit.
  void SetCount(int count) { count_ = count; }
  // The whole run's limit. Default: none.
  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
  // A raw socket, which needs CAP_NET_RAW, instead of the kernel's datagram ICMP socket, which
  // needs the caller's group in net.ipv4.ping_group_range. Default: datagram.
  void SetPrivileged(bool privileged) { privileged_ = privileged; }
  // Between requests. Default: 1 second.
  void SetInterval(std::chrono::nanoseconds interval) { interval_ = interval; }
  // Runs on the thread of Run, once per matching reply; duplicates are dropped.
  void OnReply(std::function<void(const EchoReply&)> callback) { on_reply_ = std::move(callback); }

  // Sends the first request at once and ends when every request has its reply or at the time
  // limit, which is no error. Fails only when the socket cannot be opened or the first request
  // cannot be sent.
  util::Status Run();

  const std::string& address() const noexcept { return address_; }

private:
  Pinger() = default;

  sockaddr_storage target_{};
  socklen_t target_size_ = 0;
  std::string address_;
  int count_ = 0;
  std::chrono::nanoseconds timeout_ = std::chrono::nanoseconds::max();
  bool privileged_ = false;
  std::chrono::nanoseconds interval_ = std::chrono::seconds(1);
  std::function<void(const EchoReply&)> on_reply_;
};

// Pings the address that the tier's allowed_ips names (one network, address kept as written)
// once in privileged mode and logs the reply, or, at error level, why it could not. No reply
// within `timeout` logs nothing.
void PingTier(const servicetunnel::AccessTier& tier,
              std::chrono::nanoseconds timeout = std::chrono::seconds(10));

namespace detail {

// PingTier with the pinger's creation and its mode replaceable, for tests of the failure lines
// that real addresses cannot produce.
using PingerFactory = std::function<util::Result<Pinger>(std::string_view address)>;
void PingTier(const servicetunnel::AccessTier& tier, std::chrono::nanoseconds timeout,
              const PingerFactory& new_pinger, bool privileged);

// The address before the slash of exactly one "address/prefix" network, in its standard text
// form; nullopt when the text is anything else.
std::optional<std::string> HostOfNetwork(std::string_view network);

}  // namespace detail

}  // namespace zorlin::tunnel
