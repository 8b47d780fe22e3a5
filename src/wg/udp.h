#pragma once

// The device's UDP socket: one socket for both families (IPv4 peers reach it as mapped
// addresses; a host without IPv6 gets an IPv4 one), batched with recvmmsg/sendmmsg, with the
// kernel's segmentation offloads where it has them: UDP_SEGMENT sends a run of same-size
// datagrams to one peer as one large buffer, UDP_GRO hands several received datagrams of one
// flow over as one. Either falls back to plain datagrams the first time the kernel refuses it.
//
//   auto s = UdpSocket::Open(51820);
//   n = s->Receive(arena.packets(), sources);  // one thread at a time
//   s->Send(peer, packets);                    // any thread

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.h"
#include "wg/conf.h"
#include "wg/packet.h"

namespace zorlin::wg {

struct UdpOptions {
  bool segmentation = true;  // UDP_SEGMENT on send
  bool coalescing = true;    // UDP_GRO on receive
  // Asked for with SO_RCVBUFFORCE/SO_SNDBUFFORCE, which root may exceed the system limit with;
  // others get what the ordinary options grant.
  int bufferBytes = 7 << 20;
};

class UdpSocket {
public:
  // Port 0 takes a free one.
  static util::Result<std::unique_ptr<UdpSocket>> Open(std::uint16_t port, UdpOptions options = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  int Fd() const noexcept { return fd_; }
  util::Status SetMark(std::uint32_t mark);

  // Waits for datagrams and fills a prefix of `batch` with them, each at offset 0, and the
  // same prefix of `sources` with their senders; returns how many. Datagrams the batch had no
  // room for come first in the next call. `sources` is at least as long as `batch`.
  util::Result<std::size_t> Receive(PacketBatch batch, std::span<conf::Endpoint> sources);

  // Sends every packet's data to `to`, runs of equal sizes as one segmented buffer each, all in
  // as few calls as the kernel takes. A datagram the kernel refuses is dropped, as UDP would.
  util::Status Send(const conf::Endpoint& to, PacketBatch batch);

  // Wakes a Receive waiting on another thread, which then returns 0; later calls return 0 too.
  void Shutdown() noexcept;

  bool segmenting() const noexcept { return segmentation_.load(std::memory_order_relaxed); }
  bool coalescing() const noexcept { return coalescing_; }

private:
  UdpSocket(int fd, int family, std::uint16_t port, UdpOptions options);
  // Moves what the last receive left into `batch`; returns how many it placed.
  std::size_t TakePending(PacketBatch batch, std::span<conf::Endpoint> sources);
  util::Status SendPlain(const conf::Endpoint& to, PacketBatch batch);

  const int fd_;
  const int family_;
  const std::uint16_t port_;
  std::atomic<bool> segmentation_;
  bool coalescing_;
  std::atomic<bool> shut_{false};

  // Receive's buffers, each a whole coalesced read, and where the split of them stands.
  struct Slot;
  std::unique_ptr<Slot[]> slots_;
  std::size_t slotCount_ = 0;
  std::size_t filled_ = 0;    // slots the last recvmmsg filled
  std::size_t nextSlot_ = 0;  // first slot not yet fully handed out
  std::size_t nextByte_ = 0;  // offset in it of the next datagram
};

}  // namespace zorlin::wg
