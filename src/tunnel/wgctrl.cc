/*
 * Client lists and configures WireGuard devices from two sources: kernel devices through the
 * generic netlink family, and userspace devices served on "<name>.sock" files in socket_dir_.
 * KernelFamily must succeed first, which needs Open; a family of zero means no kernel WireGuard,
 * so only sockets are used. For a named device, an existing socket file takes priority, and the
 * kernel is consulted only when that socket is dead. The text helpers format allowed IPs,
 * handshake times and byte counts for display.
 */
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

// IF_NAMESIZE counts the terminating NUL, so a name has at most IF_NAMESIZE - 1 characters.
// Rejecting "/", "." and ".." keeps the socket path inside socket_dir_.
bool ValidDeviceName(std::string_view name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// stat follows symbolic links; a missing path is simply not a socket.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Comma-separated without spaces; an empty list gives an empty string.
std::string AllowedIPsText(const std::vector<AllowedIP>& ips) {
  std::string out;
  for (const AllowedIP& ip : ips) {
    if (!out.empty()) out += ',';
    out += AllowedIPText(ip);
  }
  return out;
}

// Formats a handshake time in local time. No handshake, or a time localtime_r cannot convert,
// gives the fixed zero-time text. The fraction loses its trailing zeros, so 120000000 ns prints as
// ".12". An offset of -18000 s gives "-0500", and the zone abbreviation follows, or the offset
// again if there is none.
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

// Resolves outside mu_; a failure leaves the client closed.
util::Status Client::Open() {
  auto family = wgnl_io::ResolveFamily();
  if (!family) return util::Fail(family.error());
  std::lock_guard lock(mu_);
  family_ = *family;
  open_ = true;
  return {};
}

// Marks the client closed only; the cached family stays for the next Open.
util::Status Client::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  return {};
}

// Fails while closed. A non-zero family is cached; a zero result is resolved again on each call
// outside the lock, in case the kernel module appears later.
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

// Kernel devices come first in link-listing order, then userspace devices sorted by name. A
// missing socket directory just means there are no userspace devices.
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
      // Skips files without the suffix and a bare ".sock", which would give an empty name.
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

// The name is validated before it is joined into a path.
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
      // The kernel's answer replaces the socket error only when it succeeds; otherwise the
      // socket's error is reported.
      if (auto kernel = wgnl_io::GetDevice(*family, name)) device = std::move(kernel);
    }
  } else if (*family != 0) {
    device = wgnl_io::GetDevice(*family, name);
  } else {
    // Neither a socket nor kernel WireGuard exists, so the device is reported as ENODEV.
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
    // Falls back to the kernel only when a kernel device of that name actually exists; otherwise
    // the socket's error stands.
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
