// The TUN device's packet parsing: a read as the kernel hands it over (virtio-net header and
// packet) cut into segments, and a batch of packets from peers planned into joined writes.
// Joined writes must cut back into as many segments of the same total length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wg/offload.h"

using namespace zorlin::wg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PacketArena arena(64);
  static PacketArena cut(64);
  static TcpMerger merger(64);
  static std::vector<std::uint8_t> buffer;
  if (size < VirtioNetHdr::kSize) return 0;

  // As a read.
  const auto hdr = VirtioNetHdr::Decode(std::span<const std::uint8_t, VirtioNetHdr::kSize>(data, VirtioNetHdr::kSize));
  buffer.assign(data + VirtioNetHdr::kSize, data + size);
  ReadSplitter splitter;
  if (splitter.Start(hdr, buffer)) {
    for (int rounds = 0; !splitter.Done() && rounds < 2048; ++rounds) (void)splitter.Take(arena.packets());
  }

  // As a batch: two length bytes before each packet.
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < arena.size() && at + 2 <= size) {
    const std::size_t len = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    at += 2;
    Packet& p = *arena.packets()[count++];
    p.Assign(kHeadroom, len);
    std::memcpy(p.data().data(), data + at, len);
    at += len;
  }
  const PacketBatch batch = arena.packets().first(count);
  merger.Plan(batch);
  for (const TcpMerger::Write& w : merger.writes()) {
    if (w.count < 2) continue;
    buffer.assign(batch[w.first]->data().begin(), batch[w.first]->data().end());
    for (int i = merger.next(w.first); i >= 0; i = merger.next(static_cast<std::size_t>(i))) {
      const auto d = batch[static_cast<std::size_t>(i)]->data();
      buffer.insert(buffer.end(), d.begin() + w.hdr.hdrLen, d.end());
    }
    ReadSplitter again;
    if (!again.Start(w.hdr, buffer)) std::abort();
    std::size_t segments = 0;
    while (!again.Done()) segments += again.Take(cut.packets());
    if (segments != w.count) std::abort();
  }
  return 0;
}
