#include "connector/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "util/message_format.h"

namespace zorlin::connector {

namespace {

// The prefix length of a contiguous mask, or nothing for a mask with holes.
std::optional<int> PrefixLength(std::span<const std::uint8_t> mask) {
  int ones = 0;
  std::size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    const std::uint8_t b = mask[i];
    const int lead = std::countl_one(b);
    if (static_cast<std::uint8_t>(b << lead) != 0) return std::nullopt;
    ones += lead;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

std::string WithMask(const std::string& addr, std::span<const std::uint8_t> mask) {
  if (auto ones = PrefixLength(mask)) return util::Sprintf("%s/%d", addr, *ones);
  // A mask that is not a prefix is still shown, as hexadecimal, so that nothing is hidden.
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out = addr + "/";
  for (std::uint8_t b : mask) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

std::optional<std::string> InterfaceAddressText(const sockaddr* addr, const sockaddr* mask) {
  if (addr == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    if (mask == nullptr || mask->sa_family != AF_INET) return std::string(text);
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &m->sin_addr, bytes.size());
    return WithMask(text, bytes);
  }
  if (addr->sa_family == AF_INET6) {
    // The zone of a link-local address is not part of the text.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
    if (mapped) {
      if (inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) == nullptr) return std::nullopt;
    } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) {
      return std::nullopt;
    }
    if (mask == nullptr || mask->sa_family != AF_INET6) return std::string(text);
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    std::array<std::uint8_t, 16> mbytes{};
    std::memcpy(mbytes.data(), &m->sin6_addr, mbytes.size());
    // An IPv4 address in IPv6 clothing is shown as IPv4, with the mask's IPv4 part.
    if (mapped) return WithMask(text, std::span<const std::uint8_t>(mbytes).subspan(12));
    return WithMask(text, mbytes);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> InterfaceAddressTexts(const ifaddrs* list) {
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (auto text = InterfaceAddressText(a->ifa_addr, a->ifa_netmask)) {
      out.push_back(std::move(*text));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

HostInfoResult HostInfo() {
  HostInfoResult result;
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) {
    result.status = util::Errorf("gethostname: %s", util::Errno(errno));
    return result;
  }
  result.name = name.data();

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    result.status = util::Errorf("getifaddrs: %s", util::Errno(errno));
    return result;
  }
  result.addresses = InterfaceAddressTexts(list);
  freeifaddrs(list);
  return result;
}

}  // namespace zorlin::connector
