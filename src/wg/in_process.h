#pragma once

// A control socket served by this very process. A client in the same process hands its requests
// for that path straight to the server rather than connecting: the process's calls to its own
// device then never wait for a connection slot, nor behind what other clients of the socket do.
// The path must still name a socket file for a client to use the device at all, as for any
// other. The server registers (uapi.cc); the daemon's control client looks its path up
// (FindInProcessSocket) before dialling.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorlin::wg {

// One registration, withdrawn when the handle goes (or by Withdraw).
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

// The exchange registered for `path` (compared in normal form), or null.
std::shared_ptr<const InProcessSocket::Exchange> FindInProcessSocket(
    const std::filesystem::path& path);

}  // namespace zorlin::wg
