#pragma once

// Which new connections the example SSH service takes on while others are still logging in.
// Connections that have not authenticated yet are what a stranger can hold without a key, so
// they are rationed: one source (an IPv4 address, an IPv6 /64, which one holder usually owns
// whole) gets a small share, and past a start threshold new ones are dropped at random, more
// often the fuller the service is, up to a hard cap. A crowd then slows logins down instead of
// shutting everybody out.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zorlin::sshd {

struct AdmissionLimits {
  int per_source = 8;  // unauthenticated connections from one source
  int start = 24;      // from this many in all, new ones are dropped at random...
  int rate = 30;       // ...with this chance in percent at `start`, rising linearly...
  int full = 64;       // ...to every one at this many
};

// An IPv4 address, or the first 64 bits of an IPv6 one; an IPv4 address seen through an IPv6
// socket counts as that IPv4 address.
struct SourceKey {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 8> bytes{};
  auto operator<=>(const SourceKey&) const = default;
};
SourceKey SourceOf(const sockaddr_storage& peer);

enum class Admit { kYes, kSourceFull, kEarlyDrop, kFull };

class Admission {
public:
  // `percent` draws a number in [0, 100); tests give a fixed sequence.
  explicit Admission(AdmissionLimits limits, std::function<int()> percent);

  // Counts the connection when the answer is kYes; Release takes it off again.
  Admit Take(const SourceKey& source);
  void Release(const SourceKey& source);

  int total() const;

private:
  const AdmissionLimits limits_;
  std::function<int()> percent_;
  mutable std::mutex mu_;
  int total_ = 0;
  std::map<SourceKey, int> per_source_;
};

}  // namespace zorlin::sshd
