#include "util/checksum.h"

#include <endian.h>

#include <cstring>

namespace zorlin::util {

std::uint64_t ChecksumAdd(std::span<const std::uint8_t> data, std::uint64_t sum) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // The ones' complement sum does not depend on byte order (RFC 1071), so the bulk is summed
  // as the processor's own 32-bit words, in four accumulators that no packet can overflow,
  // then folded to 16 bits and put in network order: it runs over every byte the userspace
  // device carries.
  std::uint64_t lanes[4] = {};
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, 16);
    for (int i = 0; i < 4; ++i) lanes[i] += w[i];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    lanes[0] += w;
    p += 4;
    n -= 4;
  }
  std::uint64_t native = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  native = (native & 0xffffffff) + (native >> 32);
  native = (native & 0xffffffff) + (native >> 32);
  const std::uint16_t folded = ChecksumFold(native);
  sum += be16toh(folded);
  while (n >= 2) {
    sum += static_cast<std::uint64_t>(p[0] << 8 | p[1]);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += std::uint64_t{p[0]} << 8;
  return sum;
}

std::uint16_t ChecksumFold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace zorlin::util
