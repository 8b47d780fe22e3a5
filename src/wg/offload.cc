#include "wg/offload.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/checksum.h"

namespace zorlin::wg {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kEce = 0x40;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kTcpFlags = 13;
constexpr std::size_t kTcpChecksum = 16;
// The kernel's limit on segments in one offloaded packet is higher; this bounds a write's
// buffer list.
constexpr std::uint32_t kMaxMergedSegments = 64;

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  Store16(p, static_cast<std::uint16_t>(v >> 16));
  Store16(p + 2, static_cast<std::uint16_t>(v));
}

void SetIPv4Checksum(std::uint8_t* ip, std::size_t len) {
  Store16(ip + 10, 0);
  Store16(ip + 10, static_cast<std::uint16_t>(~util::ChecksumFold(util::ChecksumAdd({ip, len}))));
}

std::uint64_t PseudoSum(const std::uint8_t* ip, bool v6, std::uint32_t l4len) {
  if (v6) return PseudoHeaderSum({ip + 8, 16}, {ip + 24, 16}, kTcp, l4len);
  return PseudoHeaderSum({ip + 12, 4}, {ip + 16, 4}, kTcp, l4len);
}

// The TCP checksum of a whole segment, set in place.
void SetTcpChecksum(std::uint8_t* ip, std::size_t ipLen, std::size_t total, bool v6) {
  std::uint8_t* tcp = ip + ipLen;
  const auto l4 = static_cast<std::uint32_t>(total - ipLen);
  Store16(tcp + kTcpChecksum, 0);
  const std::uint64_t sum = util::ChecksumAdd({tcp, l4}, PseudoSum(ip, v6, l4));
  Store16(tcp + kTcpChecksum, static_cast<std::uint16_t>(~util::ChecksumFold(sum)));
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const std::uint8_t, kSize> b) noexcept {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, &b[2], 2);
  std::memcpy(&h.gsoSize, &b[4], 2);
  std::memcpy(&h.csumStart, &b[6], 2);
  std::memcpy(&h.csumOffset, &b[8], 2);
  return h;
}

void VirtioNetHdr::Encode(std::span<std::uint8_t, kSize> b) const noexcept {
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(&b[2], &hdrLen, 2);
  std::memcpy(&b[4], &gsoSize, 2);
  std::memcpy(&b[6], &csumStart, 2);
  std::memcpy(&b[8], &csumOffset, 2);
}

std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::uint32_t length) noexcept {
  std::uint64_t sum = util::ChecksumAdd(src);
  sum = util::ChecksumAdd(dst, sum);
  return sum + protocol + (length >> 16) + (length & 0xffff);
}

// ---- Reading ----

util::Status ReadSplitter::Start(VirtioNetHdr hdr, std::span<std::uint8_t> packet) {
  hdr_ = hdr;
  packet_ = packet;
  next_ = 0;
  count_ = 0;
  if (packet.empty()) return util::Fail("empty read");
  const std::uint8_t version = packet[0] >> 4;
  v6_ = version == 6;
  const std::uint8_t gso = hdr.gsoType & ~VirtioNetHdr::kGsoEcn;
  if (gso == VirtioNetHdr::kGsoNone) {
    if (hdr.flags & VirtioNetHdr::kNeedsCsum) {
      // The field holds the pseudo header's sum; the sum over the rest completes it.
      const std::size_t at = std::size_t{hdr.csumStart} + hdr.csumOffset;
      if (hdr.csumStart >= packet.size() || at + 2 > packet.size()) {
        return util::Fail("checksum position outside the packet");
      }
      const std::uint16_t sum = util::ChecksumFold(util::ChecksumAdd(packet.subspan(hdr.csumStart)));
      Store16(&packet[at], static_cast<std::uint16_t>(~sum));
    }
    count_ = 1;
    headerLen_ = 0;
    return {};
  }
  if ((gso != VirtioNetHdr::kGsoTcpV4 || version != 4) && (gso != VirtioNetHdr::kGsoTcpV6 || !v6_)) {
    return util::Fail("unexpected segmentation type");
  }
  // The transport header starts where the checksum does, IPv6 extension headers included.
  const std::size_t ipLen = hdr.csumStart;
  const std::size_t minIp = v6_ ? 40 : 20;
  if (ipLen < minIp || ipLen + 20 > packet.size()) return util::Fail("bad segmentation header");
  if (!v6_ && ipLen != static_cast<std::size_t>(packet[0] & 0x0f) * 4) return util::Fail("bad segmentation header");
  if (!v6_ && packet[9] != kTcp) return util::Fail("segmented packet is not TCP");
  const std::size_t tcpLen = static_cast<std::size_t>(packet[ipLen + 12] >> 4) * 4;
  headerLen_ = ipLen + tcpLen;
  if (tcpLen < 20 || headerLen_ > packet.size() || hdr.gsoSize == 0) {
    return util::Fail("bad segmentation header");
  }
  const std::size_t payload = packet.size() - headerLen_;
  count_ = payload == 0 ? 1 : (payload + hdr.gsoSize - 1) / hdr.gsoSize;
  return {};
}

std::size_t ReadSplitter::Take(PacketBatch out) {
  std::size_t n = 0;
  for (; n < out.size() && next_ < count_; ++n, ++next_) {
    Packet& p = *out[n];
    std::uint8_t* dst = p.storage() + kHeadroom;
    if (headerLen_ == 0) {
      std::memcpy(dst, packet_.data(), packet_.size());
      p.Assign(kHeadroom, packet_.size());
      continue;
    }
    const std::size_t payloadTotal = packet_.size() - headerLen_;
    const std::size_t from = next_ * hdr_.gsoSize;
    const std::size_t len = std::min<std::size_t>(hdr_.gsoSize, payloadTotal - from);
    std::memcpy(dst, packet_.data(), headerLen_);
    std::memcpy(dst + headerLen_, packet_.data() + headerLen_ + from, len);
    const std::size_t total = headerLen_ + len;
    const std::size_t ipLen = hdr_.csumStart;
    if (v6_) {
      Store16(dst + 4, static_cast<std::uint16_t>(total - 40));
    } else {
      Store16(dst + 2, static_cast<std::uint16_t>(total));
      Store16(dst + 4, static_cast<std::uint16_t>(Load16(dst + 4) + next_));
      SetIPv4Checksum(dst, ipLen);
    }
    std::uint8_t* tcp = dst + ipLen;
    Store32(tcp + 4, Load32(tcp + 4) + static_cast<std::uint32_t>(from));
    // FIN and PSH belong to the last segment, CWR to the first, as the kernel cuts them.
    if (next_ + 1 < count_) tcp[kTcpFlags] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (next_ > 0) tcp[kTcpFlags] &= static_cast<std::uint8_t>(~kCwr);
    SetTcpChecksum(dst, ipLen, total, v6_);
    p.Assign(kHeadroom, total);
  }
  return n;
}

// ---- Writing ----


TcpMerger::TcpMerger(std::size_t maxBatch) : next_(maxBatch, -1) {
  writes_.reserve(maxBatch);
  flows_.reserve(maxBatch);
}

namespace {

// A TCP segment the kernel would take into a merge, described; false for anything else.
bool Candidate(const Packet& p, bool& v6, std::uint32_t& ipLen, std::uint32_t& tcpLen,
               std::uint32_t& payload) {
  const auto d = p.data();
  if (d.size() < 40) return false;
  const std::uint8_t version = d[0] >> 4;
  if (version == 4) {
    v6 = false;
    ipLen = 20;
    // Options, fragments and a length that is not the packet's rule it out.
    if ((d[0] & 0x0f) != 5 || d[9] != kTcp || Load16(&d[2]) != d.size()) return false;
    if ((Load16(&d[6]) & 0x3fff) != 0) return false;
  } else if (version == 6) {
    v6 = true;
    ipLen = 40;
    if (d.size() < 60 || d[6] != kTcp || Load16(&d[4]) + 40u != d.size()) return false;
  } else {
    return false;
  }
  tcpLen = static_cast<std::uint32_t>(d[ipLen + 12] >> 4) * 4;
  if (tcpLen < 20 || ipLen + tcpLen >= d.size()) return false;
  payload = static_cast<std::uint32_t>(d.size()) - ipLen - tcpLen;
  // Only plain data segments merge: SYN, FIN, RST, URG and CWR each end the run.
  const std::uint8_t flags = d[ipLen + kTcpFlags] & ~(kPsh | kEce);
  if (flags != kAck) return false;
  const std::uint64_t sum = util::ChecksumAdd(d.subspan(ipLen), PseudoSum(d.data(), v6, payload + tcpLen));
  return util::ChecksumFold(sum) == 0xffff;
}

}  // namespace

bool TcpMerger::Join(PacketBatch batch, std::size_t i, const Flow& c) {
  const std::uint8_t* d = batch[i]->data().data();
  const std::uint32_t seq = Load32(d + c.ipLen + 4);
  const std::uint32_t payload = static_cast<std::uint32_t>(batch[i]->size()) - c.ipLen - c.tcpLen;
  for (std::size_t w = writes_.size(); w-- > 0;) {
    Flow& f = flows_[w];
    if (!f.open || f.v6 != c.v6 || f.tcpLen != c.tcpLen) continue;
    Write& wr = writes_[w];
    const std::uint8_t* h = batch[wr.first]->data().data();
    // Same addresses and ports.
    const std::size_t addrAt = c.v6 ? 8 : 12;
    const std::size_t addrLen = c.v6 ? 32 : 8;
    if (std::memcmp(h + addrAt, d + addrAt, addrLen) != 0) continue;
    if (std::memcmp(h + c.ipLen, d + c.ipLen, 4) != 0) continue;
    // A packet that cannot follow this run may still follow an earlier run of the flow, which
    // is written before this one: a segment that overtook another is put back behind it.
    if (seq != f.nextSeq || payload > f.segment || f.total + payload > 65535 ||
        wr.count >= kMaxMergedSegments) {
      continue;
    }
    if (c.v6) {
      // Traffic class, flow label and hop limit.
      if (std::memcmp(h, d, 4) != 0 || h[7] != d[7]) continue;
    } else {
      // TOS with its ECN bits, DF, TTL.
      if (h[1] != d[1] || (h[6] & 0x40) != (d[6] & 0x40) || h[8] != d[8]) continue;
    }
    const std::uint8_t* ht = h + c.ipLen;
    const std::uint8_t* dt = d + c.ipLen;
    // Acknowledgment, ECE, window and every option byte.
    if (std::memcmp(ht + 8, dt + 8, 4) != 0 || (ht[kTcpFlags] & kEce) != (dt[kTcpFlags] & kEce) ||
        std::memcmp(ht + 14, dt + 14, 2) != 0 || std::memcmp(ht + 20, dt + 20, c.tcpLen - 20) != 0) {
      continue;
    }
    next_[wr.last] = static_cast<int>(i);
    wr.last = static_cast<std::uint32_t>(i);
    ++wr.count;
    f.total += payload;
    f.nextSeq = seq + payload;
    f.flags = dt[kTcpFlags];
    // A short segment or a push ends the run.
    if (payload < f.segment || (dt[kTcpFlags] & kPsh)) f.open = false;
    return true;
  }
  return false;
}

void TcpMerger::Plan(PacketBatch batch) {
  writes_.clear();
  flows_.clear();
  if (next_.size() < batch.size()) next_.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    next_[i] = -1;
    Flow c;
    std::uint32_t payload = 0;
    if (Candidate(*batch[i], c.v6, c.ipLen, c.tcpLen, payload)) {
      if (Join(batch, i, c)) continue;
      const std::uint8_t* d = batch[i]->data().data();
      c.open = !(d[c.ipLen + kTcpFlags] & kPsh);
      c.segment = payload;
      c.total = static_cast<std::uint32_t>(batch[i]->size());
      c.nextSeq = Load32(d + c.ipLen + 4) + payload;
      c.flags = d[c.ipLen + kTcpFlags];
    }
    Write& w = writes_.emplace_back();
    w.first = w.last = static_cast<std::uint32_t>(i);
    flows_.push_back(c);
  }
  for (std::size_t w = 0; w < writes_.size(); ++w) {
    if (writes_[w].count > 1) Finish(batch, writes_[w]);
  }
  // Only the flow records of this batch were needed.
  for (Flow& f : flows_) f.open = false;
}

void TcpMerger::Finish(PacketBatch batch, Write& w) {
  const Flow& f = flows_[static_cast<std::size_t>(&w - writes_.data())];
  std::uint8_t* h = batch[w.first]->data().data();
  if (f.v6) {
    Store16(h + 4, static_cast<std::uint16_t>(f.total - 40));
  } else {
    Store16(h + 2, static_cast<std::uint16_t>(f.total));
    SetIPv4Checksum(h, f.ipLen);
  }
  std::uint8_t* tcp = h + f.ipLen;
  tcp[kTcpFlags] |= f.flags & kPsh;
  // The kernel finishes the checksum from the pseudo header's sum, as for a packet it made.
  Store16(tcp + kTcpChecksum, util::ChecksumFold(PseudoSum(h, f.v6, f.total - f.ipLen)));
  w.hdr.flags = VirtioNetHdr::kNeedsCsum;
  w.hdr.gsoType = f.v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
  w.hdr.hdrLen = static_cast<std::uint16_t>(f.ipLen + f.tcpLen);
  w.hdr.gsoSize = static_cast<std::uint16_t>(f.segment);
  w.hdr.csumStart = static_cast<std::uint16_t>(f.ipLen);
  w.hdr.csumOffset = kTcpChecksum;
}

}  // namespace zorlin::wg
