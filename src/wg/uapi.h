#pragma once

// The userspace configuration protocol on the device's control socket, as `wg` and the control
// client speak it: "get=1\n\n" answers the device's state, "set=1\n<key=value lines>\n" changes
// it; every answer ends with "errno=N\n\n", N zero or a negative errno. A connection may carry
// several requests one after another.
//
//   UapiServer::Listen(path, handler) -> server;   // binds the socket
//   server->Serve();                                // on the accept task's thread
//   server->Close();                                // from any thread: Serve returns
//
// While it serves, the server also answers this process's own control client without the
// socket (InProcessSocket, in_process.h): the daemon's calls to its device never take a connection
// slot or wait behind other clients, whatever those hold.
//
// The text side (ParseUapiSet, FormatUapiGet) is apart from the socket so tests and the fuzzer
// reach it directly.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "wg/allowed_ips.h"
#include "wg/conf.h"
#include "wg/keys.h"

namespace zorlin::wg {

// The protocol's error numbers, negative as they go on the wire.
inline constexpr int kUapiErrorIO = -EIO;
inline constexpr int kUapiErrorProtocol = -EPROTO;
inline constexpr int kUapiErrorInvalid = -EINVAL;
inline constexpr int kUapiErrorPortInUse = -EADDRINUSE;

// One change of a peer's allowed IPs, in the order the request gave them: a replace empties the
// list before the changes that follow it.
struct AllowedIPChange {
  enum class Kind { kAdd, kRemove, kReplace };
  Kind kind = Kind::kAdd;
  conf::AllowedIP ip;  // unused for kReplace
  bool operator==(const AllowedIPChange&) const = default;
};

// The changes as the device's table takes them, to be applied together.
std::vector<AllowedIps::Change> TableChanges(std::span<const AllowedIPChange> changes);

struct UapiPeer {
  conf::Key public_key;
  // The peer goes; whatever else its lines said is moot.
  bool remove = false;
  // A peer the device does not have is not created.
  bool update_only = false;
  std::optional<conf::Key> preshared_key;
  std::optional<conf::Endpoint> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 turns it off
  std::vector<AllowedIPChange> allowed_ips;
};

// A set request as typed operations, peers in the order given (a key may come more than once,
// each time continuing that peer). The device applies it; a peer whose key is the device's own
// public key is ignored, as the protocol wants.
struct UapiSet {
  std::optional<conf::Key> private_key;  // a zero key clears it
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<UapiPeer> peers;
};

struct UapiError {
  int code = kUapiErrorInvalid;
  // Never carries a key's text.
  std::string text;
};

// The lines of a set request after "set=1", up to but not including the blank line that ends
// it. Stops at the first bad line.
std::expected<UapiSet, UapiError> ParseUapiSet(std::string_view lines);

// The lines answering a get request, without the final "errno=0" line. Keys in hex; private
// key, listen port and fwmark only when set; every peer with its preshared key, protocol
// version 1, endpoint when known, handshake time, byte counts, keepalive and allowed IPs.
std::string FormatUapiGet(const conf::Device& snapshot);

// What the server asks of the device: one call at a time, from the server's thread or from
// the thread of an in-process request.
class UapiHandler {
public:
  virtual ~UapiHandler() = default;
  virtual conf::Device Get() = 0;
  // 0, or the protocol's negative errno with the reason in `error`.
  virtual int Set(const UapiSet& set, std::string& error) = 0;
};

struct UapiServerOptions {
  // The server's own errors (bad requests, refused changes), one line each, for the device log;
  // from the server's thread or an in-process caller's.
  std::function<void(std::string_view)> logError;
  // A connection must have sent a whole request this long after it was accepted or after its
  // last answer, and must take its answer at no slower pace; else it is closed. Clients of
  // this socket are tools that write their request at once.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(3)};
  // At most this many connections are held: one more takes the place of the connection that
  // has used most of its time (for a tool that sends its request at once, the newcomer's
  // request is answered on arrival), so idle connections can never shut others out.
  std::size_t maxConnections = 64;
  // A request larger than this closes its connection.
  std::size_t maxRequest = 16 << 20;
};

// One thread serves every connection: the socket, the connections and the wake-up descriptor
// are polled together, so an idle connection costs no thread.
class UapiServer {
public:
  // Creates the socket file "path" (mode 0700, as the daemon has always made it; its directory
  // 0755 when missing). A stale file that nothing answers on is replaced; a live one is "unix
  // socket in use".
  static util::Result<std::unique_ptr<UapiServer>> Listen(const std::filesystem::path& path,
                                                          UapiHandler& handler,
                                                          UapiServerOptions options = {});
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Serves until Close (success) or until the socket fails or its file is deleted (the reason).
  // Called once.
  util::Status Serve();
  // Makes Serve return; any thread, harmless twice. The socket file goes with the server.
  void Close();

private:
  struct Impl;
  explicit UapiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorlin::wg
