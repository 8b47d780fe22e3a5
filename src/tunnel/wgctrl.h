#pragma once

// The WireGuard control client: reads and configures WireGuard devices, kernel ones through the
// generic-netlink family "wireguard" and userspace ones through their control socket
// "<socket dir>/<name>.sock". Which backend serves a device is decided per call: a control
// socket wins over a kernel link of the same name.
//
// Calls may come from several threads at once; each call uses sockets of its own.

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "wg/conf.h"
#include "wg/keys.h"

namespace zorlin::tunnel {

// The control client speaks the device's own vocabulary.
using wg::conf::AllowedIP;
using wg::conf::AllowedIPText;
using wg::conf::Device;
using wg::conf::Endpoint;
using wg::conf::EndpointText;
using wg::conf::GeneratePrivateKey;
using wg::conf::Key;
using wg::conf::KeyHex;
using wg::conf::KeyText;
using wg::conf::ParseAllowedIP;
using wg::conf::ParseEndpoint;
using wg::conf::ParseHexKey;
using wg::conf::ParseKey;
using wg::conf::Peer;
using wg::conf::PublicKeyOf;

struct PeerConfig {
  Key public_key;
  bool remove = false;
  bool update_only = false;  // change the peer only if it exists already
  std::optional<Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<std::chrono::seconds> persistent_keepalive;  // 0 turns it off; at most 65535
  bool replace_allowed_ips = false;
  std::vector<AllowedIP> allowed_ips;
};

struct DeviceConfig {
  std::optional<Key> private_key;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

// Text forms of the status report and the log (EndpointText, which the device's control socket
// writes as well, is in wg/conf.h).
// Each network as address/prefix, joined by "," with no blank.
std::string AllowedIPsText(const std::vector<AllowedIP>& ips);
// Local time "2006-01-02 15:04:05.999999999 -0700 MST"; without a handshake the zero time
// "0001-01-01 00:00:00 +0000 UTC".
std::string HandshakeText(const std::optional<timespec>& when);
// "%d received, %d sent".
std::string TransferText(std::int64_t rx_bytes, std::int64_t tx_bytes);

inline constexpr std::string_view kDefaultSocketDir = "/var/run/wireguard";

class Client {
public:
  explicit Client(std::string socket_dir = std::string(kDefaultSocketDir),
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Looks the kernel family up; a kernel without it is not an error, its devices are just
  // absent. Calls before Open or after Close fail.
  util::Status Open();
  util::Status Close();

  // Kernel WireGuard links in link order, then one device per control socket, by name.
  util::Result<std::vector<tunnel::Device>> Devices();
  util::Result<tunnel::Device> Device(std::string_view name);
  util::Status ConfigureDevice(std::string_view name, const DeviceConfig& config);

  const std::string& socket_dir() const noexcept { return socket_dir_; }

private:
  // Zero when the kernel offers no WireGuard family (looked up again on use: the module may be
  // loaded later, for instance by the creation of the first link).
  util::Result<std::uint16_t> KernelFamily();

  const std::string socket_dir_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool open_ = false;
  std::uint16_t family_ = 0;
};

}  // namespace zorlin::tunnel
