#pragma once

// Message buffers kept for reuse on the thread that freed them: every query and answer needs one
// for a moment, and the allocator's own caches are far smaller than a batch of datagrams.

#include <cstdint>
#include <span>
#include <vector>

namespace zorlin::dnsproxy {

// An empty buffer, with room for a datagram when one was kept.
std::vector<std::uint8_t> TakeWireBuffer();
// Keeps `buffer` for a later TakeWireBuffer unless enough are kept or it is unusually large.
void KeepWireBuffer(std::vector<std::uint8_t>&& buffer);
// A kept buffer holding a copy of `bytes`.
std::vector<std::uint8_t> CopyToWireBuffer(std::span<const std::uint8_t> bytes);

}  // namespace zorlin::dnsproxy
