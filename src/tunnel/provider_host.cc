// The host facts the provider reads itself: an interface's addresses and a name's addresses.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "tunnel/provider_impl.h"
#include "util/message_format.h"

namespace zorlin::tunnel {

namespace {

int PrefixLength(const sockaddr* mask, int family) {
  const auto* bytes = family == AF_INET
                          ? reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int size = family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < size; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

// Any family other than AF_INET is read as sockaddr_in6, so callers pass only IPv4 or IPv6
// addresses; a failed inet_ntop yields an empty text.
std::string AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = addr->sa_family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  if (inet_ntop(addr->sa_family, raw, buf, sizeof buf) == nullptr) return {};
  return buf;
}

util::Result<std::vector<std::string>> InterfaceAddresses(const std::string& name) {
  // Checking the name first makes a missing interface an error instead of an empty list, since the
  // address scan below cannot tell the two apart.
  if (if_nametoindex(name.c_str()) == 0) {
    return util::Errorf("interface %s: %s", name, std::string(std::strerror(errno)));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return util::Errorf("addresses of interface %s: %s", name, std::string(std::strerror(errno)));
  }
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address, or of another interface, are skipped; link-layer entries fall
    // out at the family test below.
    if (a->ifa_addr == nullptr || name != a->ifa_name) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const int bits = a->ifa_netmask ? PrefixLength(a->ifa_netmask, family)
                                    : (family == AF_INET ? 32 : 128);
    out.push_back(util::Sprintf("%s/%d", AddressText(a->ifa_addr), bits));
  }
  freeifaddrs(list);
  return out;
}

util::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from repeating each address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real reason is in errno, which gai_strerror would not show.
    const std::string why =
        rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return util::Errorf("lookup %s: %s", host, why);
  }
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string text = AddressText(a->ai_addr);
    // Addresses that cannot be formatted are dropped, so the result may be empty without failing.
    if (!text.empty()) out.push_back(std::move(text));
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

HostOps DefaultHostOps() { return HostOps{InterfaceAddresses, LookupHost}; }

}  // namespace zorlin::tunnel
