#include "tunnel/wgctrl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "tunnel/wgctrl_internal.h"
#include "util/message_format.h"

namespace zorlin::tunnel {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";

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
  if (if_indextoname(scope_id, name) != nullptr) return name;
  return std::to_string(scope_id);
}

bool ValidDeviceName(std::string_view name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
  if (size < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, data, sizeof family);
  Endpoint e;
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
  return true;
}

util::Result<Endpoint> ParseEndpoint(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return util::Errorf("invalid endpoint %q: %s", text, why);
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  unsigned long long port = 0;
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
      if (ParseUint(zone, UINT32_MAX, numeric)) {
        scope = static_cast<std::uint32_t>(numeric);
      } else if (zone.empty() || (scope = if_nametoindex(zone.c_str())) == 0) {
        return bad("unknown zone");
      }
    }
    in6_addr a6{};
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
  inet_ntop(ip.family, ip.address.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, ip.cidr);
}

std::string EndpointText(const std::optional<Endpoint>& endpoint) {
  if (!endpoint) return "<nil>";
  char buf[INET6_ADDRSTRLEN] = {};
  if (endpoint->family() == AF_INET) {
    inet_ntop(AF_INET, &endpoint->in4.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, endpoint->port());
  }
  if (endpoint->family() == AF_INET6) {
    inet_ntop(AF_INET6, &endpoint->in6.sin6_addr, buf, sizeof buf);
    if (endpoint->in6.sin6_scope_id != 0) {
      return fmt::format("[{}%{}]:{}", buf, ZoneText(endpoint->in6.sin6_scope_id),
                         endpoint->port());
    }
    return fmt::format("[{}]:{}", buf, endpoint->port());
  }
  return "<nil>";
}

std::string AllowedIPsText(const std::vector<AllowedIP>& ips) {
  std::string out;
  for (const AllowedIP& ip : ips) {
    if (!out.empty()) out += ',';
    out += AllowedIPText(ip);
  }
  return out;
}

std::string HandshakeText(const std::optional<timespec>& when) {
  if (!when) return "0001-01-01 00:00:00 +0000 UTC";
  tm local{};
  const time_t secs = when->tv_sec;
  if (localtime_r(&secs, &local) == nullptr) return "0001-01-01 00:00:00 +0000 UTC";
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (when->tv_nsec > 0 && when->tv_nsec < 1000000000) {
    std::string frac = fmt::format("{:09d}", when->tv_nsec);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  const std::string offset = fmt::format("{}{:02d}{:02d}", offset_minutes < 0 ? '-' : '+',
                                         std::labs(offset_minutes) / 60,
                                         std::labs(offset_minutes) % 60);
  const std::string zone = local.tm_zone != nullptr ? local.tm_zone : "";
  out += ' ';
  out += offset;
  out += ' ';
  out += zone.empty() ? offset : zone;
  return out;
}

std::string TransferText(std::int64_t rx_bytes, std::int64_t tx_bytes) {
  return util::Sprintf("%d received, %d sent", rx_bytes, tx_bytes);
}

Client::Client(std::string socket_dir, std::chrono::milliseconds timeout)
    : socket_dir_(std::move(socket_dir)), timeout_(timeout) {}

Client::~Client() = default;

util::Status Client::Open() {
  auto family = wgnl_io::ResolveFamily();
  if (!family) return util::Fail(family.error());
  std::lock_guard lock(mu_);
  family_ = *family;
  open_ = true;
  return {};
}

util::Status Client::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  return {};
}

util::Result<std::uint16_t> Client::KernelFamily() {
  {
    std::lock_guard lock(mu_);
    if (!open_) return util::Fail("wireguard client is not open");
    if (family_ != 0) return family_;
  }
  auto family = wgnl_io::ResolveFamily();
  if (!family) return family;
  std::lock_guard lock(mu_);
  family_ = *family;
  return family_;
}

namespace {

// A socket file that nobody serves any more, or that went away since it was listed: only the
// connect of an exchange fails with these.
bool IsDeadSocket(const util::Error& error) {
  return error.errno_value() == ECONNREFUSED || error.errno_value() == ENOENT;
}

}  // namespace

util::Result<std::vector<tunnel::Device>> Client::Devices() {
  auto family = KernelFamily();
  if (!family) return util::Fail(family.error());
  std::vector<tunnel::Device> out;
  if (*family != 0) {
    auto links = wgnl_io::WireguardLinks();
    if (!links) return util::Fail(links.error());
    for (const std::string& name : *links) {
      auto device = wgnl_io::GetDevice(*family, name);
      if (!device) {
        // A link deleted since the listing is simply gone, not a failure of the listing.
        if (device.error().errno_value() == ENODEV) continue;
        return util::Errorf("get wireguard device %s: %s", name, device.error());
      }
      out.push_back(std::move(*device));
    }
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(socket_dir_.c_str()); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      const std::string_view file = entry->d_name;
      if (!file.ends_with(kSocketSuffix) || file.size() == kSocketSuffix.size()) continue;
      if (!IsSocket(socket_dir_ + "/" + std::string(file))) continue;
      names.emplace_back(file.substr(0, file.size() - kSocketSuffix.size()));
    }
    closedir(dir);
  } else if (errno != ENOENT) {
    return util::Errorf("list wireguard sockets in %s: %s", socket_dir_, util::Errno(errno));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto device = uapi::GetDevice(socket_dir_ + "/" + name + std::string(kSocketSuffix), name,
                                  timeout_);
    if (!device) {
      // The file of a userspace device that was killed stays behind; it is no device, and
      // counting it a failure would make every listing fail until someone removes it.
      if (IsDeadSocket(device.error())) continue;
      return util::Errorf("get wireguard device %s: %s", name, device.error());
    }
    out.push_back(std::move(*device));
  }
  return out;
}

util::Result<tunnel::Device> Client::Device(std::string_view name) {
  if (!ValidDeviceName(name)) return util::Errorf("get wireguard device %q: invalid name", name);
  auto family = KernelFamily();
  if (!family) return util::Fail(family.error());
  const std::string path = socket_dir_ + "/" + std::string(name) + std::string(kSocketSuffix);
  util::Result<tunnel::Device> device;
  if (IsSocket(path)) {
    device = uapi::GetDevice(path, std::string(name), timeout_);
    // A dead socket left by a userspace device does not hide a kernel device of that name.
    if (!device && *family != 0 && IsDeadSocket(device.error())) {
      if (auto kernel = wgnl_io::GetDevice(*family, name)) device = std::move(kernel);
    }
  } else if (*family != 0) {
    device = wgnl_io::GetDevice(*family, name);
  } else {
    device = util::Fail(util::ErrnoError(ENODEV));
  }
  if (!device) return util::Errorf("get wireguard device %s: %s", name, device.error());
  return device;
}

util::Status Client::ConfigureDevice(std::string_view name, const DeviceConfig& config) {
  if (!ValidDeviceName(name)) {
    return util::Errorf("configure wireguard device %q: invalid name", name);
  }
  auto family = KernelFamily();
  if (!family) return util::Fail(family.error());
  const std::string path = socket_dir_ + "/" + std::string(name) + std::string(kSocketSuffix);
  util::Status status;
  if (IsSocket(path)) {
    status = uapi::SetDevice(path, config, timeout_);
    if (!status && *family != 0 && IsDeadSocket(status.error()) &&
        wgnl_io::GetDevice(*family, name)) {
      status = wgnl_io::SetDevice(*family, name, config);
    }
  } else if (*family != 0) {
    status = wgnl_io::SetDevice(*family, name, config);
  } else {
    status = util::Fail(util::ErrnoError(ENODEV));
  }
  if (!status) return util::Errorf("configure wireguard device %s: %s", name, status.error());
  return {};
}

}  // namespace zorlin::tunnel
