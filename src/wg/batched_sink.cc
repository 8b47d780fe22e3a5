/*
 * Collects the device's sink output until Flush. Each datagram or packet is either taken in place
 * from the buffer given to SetCurrent or copied into a spare buffer from a growing list of arenas.
 * Flush hands the datagrams, grouped by endpoint, and the packets to the Io, then drops every
 * arena but the first.
 */
#include "wg/batched_sink.h"

#include <cstring>

namespace zorlin::wg {
namespace {

// Copies of handshake messages and staged packets an arena of spare buffers holds.
constexpr std::size_t kSpare = 16;

}  // namespace

BatchedSink::BatchedSink(Io io) : io_(std::move(io)) {
  spares_.push_back(std::make_unique<PacketArena>(kSpare));
  sends_.reserve(256);
  delivers_.reserve(256);
  batch_.reserve(256);
}

void BatchedSink::SendDatagram(const Endpoint& to, Bytes datagram) {
  if (Packet* p = Place(datagram)) sends_.emplace_back(to, p);
}

void BatchedSink::DeliverPacket(Bytes packet) {
  if (Packet* p = Place(packet)) delivers_.push_back(p);
}

void BatchedSink::Flush() {
  for (std::size_t i = 0; i < sends_.size();) {
    std::size_t j = i;
    batch_.clear();
    while (j < sends_.size() && sends_[j].first == sends_[i].first) batch_.push_back(sends_[j++].second);
    io_.send(sends_[i].first, batch_);
    i = j;
  }
  sends_.clear();
  if (!delivers_.empty()) {
    io_.deliver(delivers_);
    delivers_.clear();
  }
  spares_.resize(1);
  used_ = 0;
}

Packet* BatchedSink::Place(Bytes bytes) {
  // Output lying wholly inside the current buffer keeps its offset there; current_ is then
  // cleared, so only one output per SetCurrent is taken in place.
  if (current_ != nullptr && bytes.data() >= current_->storage() &&
      bytes.data() + bytes.size() <= current_->storage() + Packet::kCapacity) {
    Packet* p = current_;
    current_ = nullptr;
    p->Assign(static_cast<std::size_t>(bytes.data() - p->storage()), bytes.size());
    return p;
  }
  // Output too large for a spare buffer is dropped, and nothing is recorded for it.
  if (bytes.size() > Packet::kCapacity - kHeadroom) return nullptr;
  // Never Flush here: this runs under the device's lock.
  const std::size_t arena = used_ / kSpare;
  if (arena == spares_.size()) spares_.push_back(std::make_unique<PacketArena>(kSpare));
  Packet* p = spares_[arena]->packets()[used_ % kSpare];
  ++used_;
  p->Assign(kHeadroom, bytes.size());
  std::memcpy(p->data().data(), bytes.data(), bytes.size());
  return p;
}

}  // namespace zorlin::wg
