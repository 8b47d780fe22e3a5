#include "dnsproxy/wire_buffers.h"

#include <cstddef>
#include <utility>

namespace zorlin::dnsproxy {

namespace {

// Enough for the queries and answers of a few batches in flight; larger answers (EDNS offers
// up to 64 KiB) go back to the allocator rather than sit here.
constexpr std::size_t kKeptBuffers = 1024;
constexpr std::size_t kKeptCapacity = 4096;

thread_local std::vector<std::vector<std::uint8_t>> kept;

}  // namespace

std::vector<std::uint8_t> TakeWireBuffer() {
  if (kept.empty()) return {};
  std::vector<std::uint8_t> b = std::move(kept.back());
  kept.pop_back();
  return b;
}

void KeepWireBuffer(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kKeptCapacity || kept.size() >= kKeptBuffers) {
    return;
  }
  buffer.clear();
  kept.push_back(std::move(buffer));
}

std::vector<std::uint8_t> CopyToWireBuffer(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> b = TakeWireBuffer();
  b.assign(bytes.begin(), bytes.end());
  return b;
}

}  // namespace zorlin::dnsproxy
