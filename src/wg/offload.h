#pragma once

// The TCP segmentation offload of the TUN device, apart from the device so tests run it on
// tables of packets.
//
// Reading: with offloads on, one read is a virtio-net header and either one IP packet, whose
// checksum may be left for us to finish, or a TCP "super packet" of up to 64 KB that must be cut
// into MSS-sized segments, each with its own lengths, IPv4 ID, sequence number, flags and
// checksums (SplitRead).
//
// Writing: consecutive in-order segments of one TCP flow are joined into one large packet
// described by a header, so the kernel takes in one write what would cost dozens (TcpMerger).
// Only segments that the kernel's own receive offload would join are joined: pure ACK or
// ACK+PSH (PSH ends a run), same addresses, ports, IP and TCP header fields and options, valid
// checksum, next sequence number, no IP options or extension headers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"
#include "wg/packet.h"

namespace zorlin::wg {

// struct virtio_net_hdr, in host byte order as the TUN device uses it here.
struct VirtioNetHdr {
  static constexpr std::size_t kSize = 10;
  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  static VirtioNetHdr Decode(std::span<const std::uint8_t, kSize> bytes) noexcept;
  void Encode(std::span<std::uint8_t, kSize> bytes) const noexcept;
};

// The sum of the pseudo header of a TCP or UDP packet: addresses, protocol and length.
std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::uint32_t length) noexcept;

// One TUN read in progress: the packets it holds are handed out as the caller has room.
class ReadSplitter {
public:
  // `read` stays valid until Done. Fails, leaving nothing to hand out, when the header
  // describes something this device cannot cut.
  util::Status Start(VirtioNetHdr hdr, std::span<std::uint8_t> packet);
  bool Done() const noexcept { return next_ >= count_; }
  // Fills packets of `out` at kHeadroom with the next segments; returns how many.
  std::size_t Take(PacketBatch out);

private:
  VirtioNetHdr hdr_;
  std::span<std::uint8_t> packet_;
  std::size_t headerLen_ = 0;  // IP and TCP headers of every segment
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  bool v6_ = false;
};

// Plans the writes of a batch: each packet either starts a write (in batch order) or joins an
// earlier one. Plan rewrites the first packet of each joined write in place (lengths, flags,
// checksums). Sized once for the largest batch; no allocation per packet.
class TcpMerger {
public:
  struct Write {
    std::uint32_t first = 0;  // the packet with the headers
    std::uint32_t last = 0;
    std::uint32_t count = 1;
    VirtioNetHdr hdr;
  };

  explicit TcpMerger(std::size_t maxBatch = 256);

  void Plan(PacketBatch batch);
  std::span<const Write> writes() const noexcept { return writes_; }
  // The packet after `i` in its write, or -1.
  int next(std::size_t i) const noexcept { return next_[i]; }

private:
  struct Flow {
    bool open = false;   // later packets may still join
    bool v6 = false;
    std::uint32_t ipLen = 0;
    std::uint32_t tcpLen = 0;
    std::uint32_t segment = 0;  // payload of the first packet: every joined one but the last
    std::uint32_t total = 0;    // bytes of the joined packet
    std::uint32_t nextSeq = 0;
    std::uint8_t flags = 0;     // of the last one joined
  };
  bool Join(PacketBatch batch, std::size_t i, const Flow& candidate);
  void Finish(PacketBatch batch, Write& w);

  std::vector<Write> writes_;
  std::vector<Flow> flows_;  // per write; only TCP candidates are open
  std::vector<int> next_;
};

}  // namespace zorlin::wg
