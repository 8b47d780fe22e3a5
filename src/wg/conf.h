#pragma once

// A WireGuard device's configuration and state in the words of its configuration protocol: UDP
// endpoints, allowed IPs, peers and the device as read back. The device's control socket
// (uapi.h) speaks them, and so does every client that configures a device, kernel or userspace.

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "wg/keys.h"

namespace zorlin::wg::conf {

// A UDP address: sockaddr_in or sockaddr_in6, the latter's scope id being the IPv6 zone.
struct Endpoint {
  union {
    sockaddr addr;
    sockaddr_in in4;
    sockaddr_in6 in6;
  };

  Endpoint() : in6{} {}
  static Endpoint V4(const in_addr& address, std::uint16_t port);
  static Endpoint V6(const in6_addr& address, std::uint16_t port, std::uint32_t scope_id = 0);
  // From raw socket-address bytes as the kernel gives them; nullopt when neither family fits.
  static std::optional<Endpoint> FromSockaddr(const void* data, std::size_t size);

  int family() const noexcept { return addr.sa_family; }
  std::uint16_t port() const noexcept;
  socklen_t size() const noexcept;
  bool operator==(const Endpoint& other) const noexcept;
};

// "1.2.3.4:51820", "[2001:db8::1]:51820" or "[fe80::1%eth0]:51820"; numeric addresses only, a
// zone is an interface name or a number.
util::Result<Endpoint> ParseEndpoint(std::string_view text);

// A network of allowed source and destination addresses: an address and a prefix length.
struct AllowedIP {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
  std::uint8_t cidr = 0;

  // The same network with the host bits cleared.
  AllowedIP Network() const;
  bool operator==(const AllowedIP&) const = default;
};

// "10.0.0.0/8" or "fd00::/64", the address kept as written.
util::Result<AllowedIP> ParseAllowedIP(std::string_view text);
std::string AllowedIPText(const AllowedIP& ip);

struct Peer {
  Key public_key;
  Key preshared_key;  // zero when none
  std::optional<Endpoint> endpoint;
  std::optional<timespec> last_handshake;
  std::int64_t rx_bytes = 0;
  std::int64_t tx_bytes = 0;
  std::chrono::seconds persistent_keepalive{0};  // zero when off
  std::vector<AllowedIP> allowed_ips;
  int protocol_version = 0;
};

struct Device {
  std::string name;
  int ifindex = 0;  // zero for userspace devices
  Key private_key;
  Key public_key;
  std::uint16_t listen_port = 0;
  std::uint32_t fwmark = 0;
  std::vector<Peer> peers;
};

// "ip:port"; IPv6 in brackets with "%zone" inside when it has one; "<nil>" without endpoint.
std::string EndpointText(const std::optional<Endpoint>& endpoint);

}  // namespace zorlin::wg::conf
