/*
 * Parses and prints peer endpoints and allowed-IP prefixes, and builds and compares endpoints held
 * as sockaddr_in or sockaddr_in6, chosen by family. ParseEndpoint and ParseAllowedIP check their
 * input with inet_pton and the shared ParseUint and return an error that quotes the input.
 * EndpointText and AllowedIPText go the other way with inet_ntop, naming an IPv6 zone by its
 * interface when the system knows it. AllowedIP::Network gives the prefix with its host bits
 * cleared, which parsing alone leaves set.
 */
#include "wg/conf.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "util/message_format.h"

namespace zorlin::wg::conf {
namespace {

// The whole text must be digits: empty text, trailing characters, a sign or a value above max all
// fail, and out is left untouched in those cases.
bool ParseUint(std::string_view text, unsigned long long max, unsigned long long& out) {
  if (text.empty()) return false;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

std::string ZoneText(std::uint32_t scope_id) {
  char name[IF_NAMESIZE] = {};
  // Falls back to the decimal index when no interface has that number.
  if (if_indextoname(scope_id, name) != nullptr) return name;
  return std::to_string(scope_id);
}

}  // namespace

Endpoint Endpoint::V4(const in_addr& address, std::uint16_t port) {
  Endpoint e;
  e.in4.sin_family = AF_INET;
  e.in4.sin_addr = address;
  e.in4.sin_port = htons(port);
  return e;
}

Endpoint Endpoint::V6(const in6_addr& address, std::uint16_t port, std::uint32_t scope_id) {
  Endpoint e;
  e.in6.sin6_family = AF_INET6;
  e.in6.sin6_addr = address;
  e.in6.sin6_port = htons(port);
  e.in6.sin6_scope_id = scope_id;
  return e;
}

std::optional<Endpoint> Endpoint::FromSockaddr(const void* data, std::size_t size) {
  // Fewer bytes than the family field cannot say what they hold.
  if (size < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  // The family is copied out rather than read through a cast, so the buffer needs no particular
  // alignment.
  std::memcpy(&family, data, sizeof family);
  Endpoint e;
  // The buffer must hold the whole structure for its family; any other family, or a short buffer,
  // gives nullopt.
  if (family == AF_INET && size >= sizeof(sockaddr_in)) {
    std::memcpy(&e.in4, data, sizeof(sockaddr_in));
    return e;
  }
  if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    std::memcpy(&e.in6, data, sizeof(sockaddr_in6));
    return e;
  }
  return std::nullopt;
}

std::uint16_t Endpoint::port() const noexcept {
  return ntohs(family() == AF_INET6 ? in6.sin6_port : in4.sin_port);
}

socklen_t Endpoint::size() const noexcept {
  // Any family other than IPv6 reports the IPv4 size.
  return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool Endpoint::operator==(const Endpoint& other) const noexcept {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    return in4.sin_port == other.in4.sin_port && in4.sin_addr.s_addr == other.in4.sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    return in6.sin6_port == other.in6.sin6_port &&
           std::memcmp(&in6.sin6_addr, &other.in6.sin6_addr, sizeof(in6_addr)) == 0 &&
           in6.sin6_scope_id == other.in6.sin6_scope_id;
  }
  // Two endpoints that share a family other than IPv4 or IPv6 compare equal.
  return true;
}

util::Result<Endpoint> ParseEndpoint(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return util::Errorf("invalid endpoint %q: %s", text, why);
  };
  // Splitting at the last colon keeps the colons of a bracketed IPv6 address inside the host; an
  // unbracketed IPv6 address then fails to parse as IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  unsigned long long port = 0;
  // Port 0 passes; anything above 65535, or anything that is not plain digits, fails.
  if (!ParseUint(text.substr(colon + 1), 65535, port)) return bad("invalid port");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    const std::size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      const std::string zone(host.substr(pct + 1));
      host = host.substr(0, pct);
      unsigned long long numeric = 0;
      // A zone is tried first as a number and then as an interface name: "[fe80::1%2]:51820" gives
      // scope 2, while an empty zone, or a name the system has no interface for, is refused.
      if (ParseUint(zone, UINT32_MAX, numeric)) {
        scope = static_cast<std::uint32_t>(numeric);
      } else if (zone.empty() || (scope = if_nametoindex(zone.c_str())) == 0) {
        return bad("unknown zone");
      }
    }
    in6_addr a6{};
    // inet_pton needs a terminated string, which a slice of a string_view is not.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return bad("invalid address");
    return Endpoint::V6(a6, static_cast<std::uint16_t>(port), scope);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return bad("invalid address");
  return Endpoint::V4(a4, static_cast<std::uint16_t>(port));
}

AllowedIP AllowedIP::Network() const {
  AllowedIP n = *this;
  const std::size_t bytes = family == AF_INET6 ? 16 : 4;
  for (std::size_t i = 0; i < n.address.size(); ++i) {
    // For example, with cidr 20, bytes 0 and 1 stay, byte 2 keeps its top 4 bits (mask 0xF0), and
    // bytes 3 onward become 0; for IPv4, bytes past the fourth are zeroed whatever cidr is.
    const int bits_left = static_cast<int>(cidr) - static_cast<int>(i) * 8;
    if (i >= bytes || bits_left <= 0) {
      n.address[i] = 0;
    } else if (bits_left < 8) {
      n.address[i] &= static_cast<std::uint8_t>(0xFF << (8 - bits_left));
    }
  }
  return n;
}

util::Result<AllowedIP> ParseAllowedIP(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return util::Errorf("invalid allowed IP %q: want an address with a prefix length", text);
  }
  const std::string host(text.substr(0, slash));
  AllowedIP ip;
  unsigned long long max_bits = 32;
  if (inet_pton(AF_INET, host.c_str(), ip.address.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), ip.address.data()) == 1) {
    ip.family = AF_INET6;
    max_bits = 128;
  } else {
    return util::Errorf("invalid allowed IP %q: invalid address", text);
  }
  unsigned long long bits = 0;
  if (!ParseUint(text.substr(slash + 1), max_bits, bits)) {
    return util::Errorf("invalid allowed IP %q: invalid prefix length", text);
  }
  ip.cidr = static_cast<std::uint8_t>(bits);
  return ip;
}

std::string AllowedIPText(const AllowedIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Prints the address as stored, host bits included.
  inet_ntop(ip.family, ip.address.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, ip.cidr);
}

std::string EndpointText(const std::optional<Endpoint>& endpoint) {
  // An absent endpoint and one of an unknown family both print as <nil>.
  if (!endpoint) return "<nil>";
  char buf[INET6_ADDRSTRLEN] = {};
  if (endpoint->family() == AF_INET) {
    inet_ntop(AF_INET, &endpoint->in4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, endpoint->port());
  }
  if (endpoint->family() == AF_INET6) {
    inet_ntop(AF_INET6, &endpoint->in6.sin6_addr, buf, sizeof buf);
    // Scope 0 means no zone, so the brackets hold no percent part.
    if (endpoint->in6.sin6_scope_id != 0) {
      return fmt::format("[{}%{}]:{}", buf, ZoneText(endpoint->in6.sin6_scope_id),
                         endpoint->port());
    }
    return fmt::format("[{}]:{}", buf, endpoint->port());
  }
  return "<nil>";
}

}  // namespace zorlin::wg::conf
