/*
 * Maps a peer address to the key its connections are counted under, and keeps a locked tally of
 * unauthenticated connections, both in all and per key. Take decides in a fixed order: the hard
 * cap first, then the per-source cap, then a random early drop. It counts only admitted
 * connections, and each kYes must later be matched by one Release with the same key.
 */
#include "sshd/admission.h"

#include <netinet/in.h>

#include <cstring>

namespace zorlin::sshd {

SourceKey SourceOf(const sockaddr_storage& peer) {
  SourceKey key;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    key.family = AF_INET;
    std::memcpy(key.bytes.data(), &in.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      key.family = AF_INET;
      std::memcpy(key.bytes.data(), in6.sin6_addr.s6_addr + 12, 4);
    } else {
      key.family = AF_INET6;
      std::memcpy(key.bytes.data(), in6.sin6_addr.s6_addr, 8);
    }
  }
  // A family other than IPv4 or IPv6 returns the AF_UNSPEC key with zero bytes, so all such peers
  // share one count.
  return key;
}

Admission::Admission(AdmissionLimits limits, std::function<int()> percent)
    : limits_(limits), percent_(std::move(percent)) {}

Admit Admission::Take(const SourceKey& source) {
  std::lock_guard lock(mu_);
  if (total_ >= limits_.full) return Admit::kFull;
  auto it = per_source_.find(source);
  if (it != per_source_.end() && it->second >= limits_.per_source) return Admit::kSourceFull;
  if (total_ >= limits_.start && limits_.full > limits_.start) {
    const int span = limits_.full - limits_.start;
    // Integer arithmetic. With start 24, full 64, rate 30 and 44 open, span is 40 and chance is 30
    // + 70*20/40 = 65, so a draw below 65 drops the connection. At 24 open the chance is 30.
    const int chance = limits_.rate + (100 - limits_.rate) * (total_ - limits_.start) / span;
    if (percent_() < chance) return Admit::kEarlyDrop;
  }
  ++total_;
  ++per_source_[source];
  return Admit::kYes;
}

void Admission::Release(const SourceKey& source) {
  std::lock_guard lock(mu_);
  auto it = per_source_.find(source);
  // A source with no count is ignored and total_ is left as it is, so neither count drops below
  // zero through Release.
  if (it == per_source_.end()) return;
  --total_;
  if (--it->second == 0) per_source_.erase(it);
}

int Admission::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace zorlin::sshd
