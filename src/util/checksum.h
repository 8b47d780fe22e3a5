#pragma once

// The Internet checksum (RFC 1071), for the ICMP echo requests the daemon sends and the packets
// its userspace device rewrites.

#include <cstdint>
#include <span>

namespace zorlin::util {

// The one's-complement sum of `data` added to `sum`, not folded.
std::uint64_t ChecksumAdd(std::span<const std::uint8_t> data, std::uint64_t sum = 0) noexcept;
// Folds a sum to 16 bits (not complemented).
std::uint16_t ChecksumFold(std::uint64_t sum) noexcept;

}  // namespace zorlin::util
