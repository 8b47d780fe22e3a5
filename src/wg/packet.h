#pragma once

// Packet buffers of the userspace device's data path. A buffer is big enough for any IP packet
// or UDP payload with room around it, so a plaintext packet read from the TUN device is sealed
// in place: the transport header goes into the headroom before it and the padding and
// authentication tag into the tailroom after it; an opened datagram leaves its plaintext where it was.
//
//   PacketArena arena(128);                 // allocated once, reused for every batch
//   auto n = tun.Read(arena.packets());     // fills packets [0, n)
//   for (Packet* p : arena.packets().first(*n)) use(p->data());
//
// Buffers are never allocated per packet: an arena is made once per queue and its pages are
// touched only as far as packets reach, so an idle device stays small.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorlin::wg {

// The transport message's header: type, receiver index and counter.
inline constexpr std::size_t kHeadroom = 16;
// Padding of the plaintext to a multiple of 16, then the Poly1305 tag.
inline constexpr std::size_t kTailroom = 15 + 16;
// The largest IP packet, and the largest UDP payload a buffer takes.
inline constexpr std::size_t kMaxPacketSize = 65535;

class Packet {
public:
  // Rounded up to a multiple of 64 so packets in an arena start on cache lines.
  static constexpr std::size_t kCapacity = (kHeadroom + kMaxPacketSize + kTailroom + 63) / 64 * 64;

  // The whole buffer, headroom and tailroom included.
  std::uint8_t* storage() noexcept { return bytes_; }
  const std::uint8_t* storage() const noexcept { return bytes_; }

  // The packet's bytes: [offset, offset + size) of the storage.
  std::span<std::uint8_t> data() noexcept { return {bytes_ + offset_, size_}; }
  std::span<const std::uint8_t> data() const noexcept { return {bytes_ + offset_, size_}; }
  std::size_t offset() const noexcept { return offset_; }
  std::size_t size() const noexcept { return size_; }

  // Places the packet at `offset`; false, changing nothing, when it would not fit.
  bool Assign(std::size_t offset, std::size_t size) noexcept {
    if (offset > kCapacity || size > kCapacity - offset) return false;
    offset_ = static_cast<std::uint32_t>(offset);
    size_ = static_cast<std::uint32_t>(size);
    return true;
  }
  // Everything from the offset to the end of the storage: where a reader may write.
  std::span<std::uint8_t> room() noexcept { return {bytes_ + offset_, kCapacity - offset_}; }

private:
  std::uint32_t offset_ = kHeadroom;
  std::uint32_t size_ = 0;
  // Left uninitialised on purpose: pages no packet reached are never touched.
  alignas(64) std::uint8_t bytes_[kCapacity];
};

// A batch is a span of the caller's buffers. Readers fill a prefix and return its length;
// writers take every packet of the span.
using PacketBatch = std::span<Packet* const>;

// A fixed set of packets allocated together, with the pointer list that batches are cut from.
class PacketArena {
public:
  explicit PacketArena(std::size_t count)
      : storage_(std::make_unique_for_overwrite<Packet[]>(count)), pointers_(count) {
    for (std::size_t i = 0; i < count; ++i) pointers_[i] = &storage_[i];
  }

  PacketBatch packets() const noexcept { return pointers_; }
  std::size_t size() const noexcept { return pointers_.size(); }

private:
  std::unique_ptr<Packet[]> storage_;
  std::vector<Packet*> pointers_;
};

}  // namespace zorlin::wg
