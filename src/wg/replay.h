#pragma once

// The sliding window of received counters: a counter is accepted once, and only if it is not
// older than the window behind the newest one seen.

#include <array>
#include <cstdint>

namespace zorlin::wg {

// The largest counter a keypair may use; above it the keypair is finished.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

class ReplayWindow {
public:
  static constexpr std::uint64_t kWordBits = 64;
  static constexpr std::uint64_t kWords = 128;
  // One word of the ring is always being reused, so the usable window is one word short.
  static constexpr std::uint64_t kSize = (kWords - 1) * kWordBits;

  // True, and records it, when counter is new and inside the window. Call only after the packet
  // authenticated, or a forger could move the window.
  bool Accept(std::uint64_t counter);
  void Reset();

private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t newest_ = 0;
};

}  // namespace zorlin::wg
