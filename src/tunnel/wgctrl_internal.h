#pragma once

// The two backends' message forms, apart from their socket I/O so tests can check them against
// fixtures. Not part of the client's contract.

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/wgctrl.h"
#include "util/error.h"

namespace zorlin::tunnel {

namespace wgnl {

using Message = std::vector<std::uint8_t>;

// The size of one set-device message. A page is what the kernel is sure to take in one go.
inline constexpr std::size_t kSetMessageSize = 4096;
// Beyond this an attribute's 16-bit length would wrap, so no message is ever built larger.
inline constexpr std::size_t kMaxSetMessageSize = 65535;

Message BuildGetFamilyRequest(std::uint32_t seq);
Message BuildGetDeviceRequest(std::uint16_t family, std::uint32_t seq, std::string_view name);

// The configuration as one or more messages, each at most `message_size` bytes: the device
// settings ride in the first one only, and a peer whose allowed IPs did not fit continues in
// the next one with its public key, its allowed IPs and no replace flag. Sequence numbers count
// up from `seq`. A `message_size` above kMaxSetMessageSize is taken as that.
util::Result<std::vector<Message>> BuildSetDeviceRequests(std::uint16_t family, std::uint32_t seq,
                                                          std::string_view name,
                                                          const DeviceConfig& config,
                                                          std::size_t message_size = kSetMessageSize);

// Folds the reply datagrams of a get-device dump into one device. `done` tells whether the
// datagrams reached the end of the dump. `interrupted` tells that the kernel marked a message of
// the dump as taken while the device changed: the whole dump must then be asked for again.
struct DumpParser {
  tunnel::Device device;
  bool done = false;
  bool interrupted = false;

  // One datagram as received; seq and portid zero accept any.
  util::Status Feed(std::span<const std::uint8_t> datagram, std::uint32_t seq = 0,
                    std::uint32_t portid = 0);
  // One message of the dump.
  util::Status Merge(const nlmsghdr* message);
};

util::Result<std::uint16_t> ParseFamilyReply(std::span<const std::uint8_t> datagram);

}  // namespace wgnl

namespace wgnl_io {

// 0 when the kernel has no such family.
util::Result<std::uint16_t> ResolveFamily();
// Names of links of kind "wireguard".
util::Result<std::vector<std::string>> WireguardLinks();
util::Result<tunnel::Device> GetDevice(std::uint16_t family, std::string_view name);
util::Status SetDevice(std::uint16_t family, std::string_view name, const DeviceConfig& config);

}  // namespace wgnl_io

namespace uapi {

// "set=1\n", the configuration's lines, and the blank line that ends the request.
util::Result<std::string> FormatSetRequest(const DeviceConfig& config);
// A complete get reply, through its "errno=N" line and the blank line after it.
util::Result<tunnel::Device> ParseGetReply(std::string_view reply, std::string name);
util::Status ParseErrno(std::string_view reply);

// Sends `request` over the socket at `path` and reads the reply through its blank line, all within
// `timeout` plus 10 s for each MiB of the request: a device configures a large peer set slowly.
util::Result<std::string> Exchange(const std::string& path, std::string_view request,
                                   std::chrono::milliseconds timeout);

util::Result<tunnel::Device> GetDevice(const std::string& path, std::string name,
                                       std::chrono::milliseconds timeout);
util::Status SetDevice(const std::string& path, const DeviceConfig& config,
                       std::chrono::milliseconds timeout);

}  // namespace uapi
}  // namespace zorlin::tunnel
