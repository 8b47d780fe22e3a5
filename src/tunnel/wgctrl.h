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
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/keys.h"
#include "util/error.h"

namespace zorlin::tunnel {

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

// Text forms of the status report and the log.
// "ip:port"; IPv6 in brackets with "%zone" inside when it has one; "<nil>" without endpoint.
std::string EndpointText(const std::optional<Endpoint>& endpoint);
// Each network as address/prefix, joined by "," with no blank.
std::string AllowedIPsText(const std::vector<AllowedIP>& ips);
// Local time "2006-01-02 15:04:05.999999999 -0700 MST"; without a handshake the zero time
// "0001-01-01 00:00:00 +0000 UTC".
std::string HandshakeText(const std::optional<timespec>& when);
// "%d received, %d sent".
std::string TransferText(std::int64_t rx_bytes, std::int64_t tx_bytes);

inline constexpr std::string_view kDefaultSocketDir = "/var/run/wireguard";

// A control socket served by this very process. The client hands its requests for that path
// straight to the server rather than connecting: the process's calls to its own device then
// never wait for a connection slot, nor behind what other clients of the socket do. The path
// must still name a socket file for the client to use the device at all, as for any other.
// Withdrawn when the handle goes (or by Withdraw).
class InProcessSocket {
public:
  // The whole reply to one request, as the socket would give it; nullopt once the server has
  // stopped, and the client then dials the socket as for any other.
  using Exchange = std::function<std::optional<std::string>(std::string_view request)>;

  InProcessSocket() = default;
  InProcessSocket(const std::filesystem::path& path, Exchange exchange);
  ~InProcessSocket();
  InProcessSocket(InProcessSocket&& other) noexcept;
  InProcessSocket& operator=(InProcessSocket&& other) noexcept;
  InProcessSocket(const InProcessSocket&) = delete;
  InProcessSocket& operator=(const InProcessSocket&) = delete;

  void Withdraw();

private:
  std::string path_;
  std::shared_ptr<const Exchange> exchange_;
};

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
