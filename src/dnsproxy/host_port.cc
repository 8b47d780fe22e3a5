/*
 * Splits an address at its last colon into host and port. A bracketed host loses its brackets, an
 * unbracketed host holding a colon is refused, and the port must be one to five decimal digits
 * worth at most 65535.
 */
#include "dnsproxy/dns_proxy.h"

#include <cstdint>
#include <string>
#include <utility>

#include "util/message_format.h"

namespace zorlin::dnsproxy {

util::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return util::Errorf("address %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // "[::1]:53" gives host "::1" and port 53, while "::1:53" fails as too many colons; ":53" gives
  // an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return util::Errorf("address %s: too many colons in address", address);
  }
  unsigned value = 0;
  // At most five digits keep value far inside unsigned: "99999" parses and is then refused by the
  // range check, while "+53" or " 53" fail in the loop.
  if (port.empty() || port.size() > 5) return util::Errorf("address %s: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return util::Errorf("address %s: invalid port", address);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return util::Errorf("address %s: invalid port", address);
  return std::pair{host, static_cast<std::uint16_t>(value)};
}

}  // namespace zorlin::dnsproxy
