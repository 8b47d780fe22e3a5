#include "dnsproxy/wire_buffers.h"

#include <cstddef>
#include <utility>

namespace zorlin::dnsproxy {

namespace {

// Enough for a request and an answer of every exchange the proxy allows in flight; at most
// 2 MiB sit here. Larger answers (EDNS offers up to 64 KiB) go back to the allocator.
constexpr std::size_t kKeptBuffers = 512;
constexpr std::size_t kKeptCapacity = 4096;

// A message freed while its thread ends (one held by a thread-local or static object) may come
// after the list is gone; the flag, having no destructor, outlives it.
thread_local bool keptGone = false;
struct KeptList {
  ~KeptList() { keptGone = true; }
  std::vector<std::vector<std::uint8_t>> buffers;
};
thread_local KeptList kept;

}  // namespace

std::vector<std::uint8_t> TakeWireBuffer() {
  if (keptGone || kept.buffers.empty()) return {};
  std::vector<std::uint8_t> b = std::move(kept.buffers.back());
  kept.buffers.pop_back();
  return b;
}

void KeepWireBuffer(std::vector<std::uint8_t>&& buffer) {
  if (keptGone || buffer.capacity() == 0 || buffer.capacity() > kKeptCapacity ||
      kept.buffers.size() >= kKeptBuffers) {
    return;
  }
  buffer.clear();
  kept.buffers.push_back(std::move(buffer));
}

std::vector<std::uint8_t> CopyToWireBuffer(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> b = TakeWireBuffer();
  b.assign(bytes.begin(), bytes.end());
  return b;
}

}  // namespace zorlin::dnsproxy
