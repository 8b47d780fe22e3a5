#pragma once

// A UDP endpoint of either family, comparable and cheap to copy.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

namespace zorlin::wg {

struct Endpoint {
  int family = 0;  // AF_INET or AF_INET6; 0 when unset
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  // The IPv6 zone (interface index) of a link-local address, without which it cannot be
  // reached; 0 for none.
  std::uint32_t scope_id = 0;

  bool Valid() const { return family != 0; }
  std::size_t AddressSize() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const Endpoint&) const = default;

  // Address and port as bytes, the input of a cookie.
  std::string Bytes() const;
};

}  // namespace zorlin::wg
