// The TCP offload of the TUN device on tables of packets: reads cut into segments, batches
// joined into large writes, and each checked against a plain checksum and against the other.

#include "util/checksum.h"
#include "wg/offload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <concepts>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorlin::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 1071, one 16-bit word at a time.
std::uint16_t ReferenceSum(const Bytes& b, std::uint32_t start = 0) {
  // Folding the carry back in after every word keeps the running total within 16 bits plus one
  // carry, so the 32-bit sum never overflows; start lets a caller chain in a pseudo header sum.
  // The result is not inverted, so a packet whose stored checksum is right sums to 0xffff.
  std::uint32_t sum = start;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // An odd last byte is taken as the high half of a word with a zero low half: {0x12} adds
    // 0x1200.
    sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// Big-endian (network order) readers and writers over byte offsets; they do no bounds check, so
// callers must keep at + 1 or at + 3 inside the vector.
std::uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{Get16(b, at)} << 16 | Get16(b, at + 2);
}
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, static_cast<std::uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Bit values of the TCP flags byte, which Make writes at offset 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                       kUrg = 0x20, kEce = 0x40, kCwr = 0x80;

// One packet for Make to build: the defaults give an IPv4 ACK segment with 1400 payload bytes, and
// With and Seg change only the fields a case is about.
struct Tcp {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::size_t payload = 1400;
  std::uint8_t flags = kAck;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
  std::uint32_t ack = 77;
  std::uint16_t window = 512;
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  std::uint16_t id = 100;
  Bytes options;  // a multiple of 4
  bool badChecksum = false;
  bool ipOptions = false;
  bool moreFragments = false;
  std::uint8_t fill = 0;  // payload bytes count up from here
};

// IPv6 is taken as a bare 40-byte header with no extension headers; IPv4 uses the header length
// nibble in 32-bit words, so a first byte of 0x46 gives 24.
std::size_t IpLen(const Bytes& p) { return (p[0] >> 4) == 6 ? 40 : static_cast<std::size_t>(p[0] & 0x0f) * 4; }

// Sums the TCP pseudo header: the source and destination addresses (v4 bytes 12 to 19, v6 bytes 8
// to 39), a zero byte, protocol 6 and the transport length.
std::uint32_t PseudoRef(const Bytes& p, std::size_t l4len) {
  const bool v6 = (p[0] >> 4) == 6;
  Bytes ph;
  if (v6) {
    ph.assign(p.begin() + 8, p.begin() + 40);
  } else {
    ph.assign(p.begin() + 12, p.begin() + 20);
  }
  ph.push_back(0);
  ph.push_back(6);
  ph.push_back(static_cast<std::uint8_t>(l4len >> 8));
  ph.push_back(static_cast<std::uint8_t>(l4len));
  if (v6) {  // 32-bit length in the IPv6 pseudo header
    // The two zeros go in ahead of the protocol word, so every value keeps its 16-bit word; the
    // ones' complement sum does not depend on word order, so this equals the IPv6 layout with its
    // 32-bit length.
    ph.insert(ph.end() - 4, {0, 0});
  }
  return ReferenceSum(ph);
}

// The segment, seeded with the pseudo header sum, totals 0xffff exactly when the stored checksum
// is the complement of everything else.
bool TcpChecksumOk(const Bytes& p) {
  const std::size_t ip = IpLen(p);
  const Bytes l4(p.begin() + static_cast<long>(ip), p.end());
  return ReferenceSum(l4, PseudoRef(p, l4.size())) == 0xffff;
}

// Checks the IPv4 header checksum by the same 0xffff rule, over the header alone.
bool Ipv4ChecksumOk(const Bytes& p) {
  return ReferenceSum(Bytes(p.begin(), p.begin() + static_cast<long>(IpLen(p)))) == 0xffff;
}

// Builds a default Tcp and applies one change to it, so that each case in a table reads as a
// difference from the defaults.
template <class F>
Tcp With(F change) {
  Tcp t;
  change(t);
  return t;
}

Bytes Make(const Tcp& t) {
  // With ipOptions the IPv4 header grows to 24 bytes, and the four option bytes stay zero.
  const std::size_t ip = t.v6 ? 40 : (t.ipOptions ? 24 : 20);
  const std::size_t tcp = 20 + t.options.size();
  Bytes p(ip + tcp + t.payload, 0);
  if (t.v6) {
    // The v6 traffic class straddles two bytes: tos 0x2b gives 0x62 in byte 0 and 0xb0 in byte 1.
    p[0] = static_cast<std::uint8_t>(0x60 | t.tos >> 4);
    p[1] = static_cast<std::uint8_t>(t.tos << 4);
    // The IPv6 payload length leaves out the 40-byte header, whereas the IPv4 total length written
    // below includes it.
    Put16(p, 4, static_cast<std::uint16_t>(tcp + t.payload));
    p[6] = 6;
    p[7] = t.ttl;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
    p[1] = t.tos;
    Put16(p, 2, static_cast<std::uint16_t>(p.size()));
    Put16(p, 4, t.id);
    // This sets either the IPv4 more-fragments bit or the don't-fragment bit; the fragment offset
    // is always zero.
    Put16(p, 6, t.moreFragments ? 0x2000 : 0x4000);
    p[8] = t.ttl;
    p[9] = 6;
    Put32(p, 12, 0x0a000001);
    Put32(p, 16, 0x0a000002);
  }
  Put16(p, ip, t.sport);
  Put16(p, ip + 2, t.dport);
  Put32(p, ip + 4, t.seq);
  Put32(p, ip + 8, t.ack);
  // The data offset counts 32-bit words in the high nibble: a 20-byte header gives 0x50, and 12
  // option bytes give 0x80.
  p[ip + 12] = static_cast<std::uint8_t>(tcp / 4 << 4);
  p[ip + 13] = t.flags;
  Put16(p, ip + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), p.begin() + static_cast<long>(ip + 20));
  // The payload counts up from fill, wrapping at 256, so segments made by Seg with different fill
  // values carry different bytes.
  for (std::size_t i = 0; i < t.payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(t.fill + i);
  // The header checksum field is still zero when the header is summed, so the complement of that
  // sum is the right value.
  if (!t.v6) Put16(p, 10, static_cast<std::uint16_t>(~ReferenceSum(Bytes(p.begin(), p.begin() + static_cast<long>(ip)))));
  const Bytes l4(p.begin() + static_cast<long>(ip), p.end());
  // The TCP checksum field is still zero when l4 is copied; badChecksum flips the lowest bit of
  // the result, so that packet fails TcpChecksumOk.
  Put16(p, ip + 16, static_cast<std::uint16_t>(~ReferenceSum(l4, PseudoRef(p, l4.size())) ^ (t.badChecksum ? 1 : 0)));
  return p;
}

// Copies out the bytes of the packet's current view, so later changes to the packet do not affect
// the test's copy.
Bytes Data(const Packet& p) { return Bytes(p.data().begin(), p.data().end()); }

// The fixed seed makes the data repeatable; offsets 1 and 3 start the checksum off word alignment,
// and lengths 0, odd and even cover the tail handling.
TEST(Checksum, MatchesTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes data(3000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // The largest slice, 3 + 2997, ends exactly at the 3000-byte buffer.
  for (std::size_t offset : {0, 1, 3}) {
    for (std::size_t len : {0, 1, 2, 7, 8, 9, 63, 1500, 2997}) {
      const Bytes slice(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + len));
      EXPECT_EQ(util::ChecksumFold(util::ChecksumAdd({data.data() + offset, len})), ReferenceSum(slice))
          << offset << "+" << len;
    }
  }
}

// A super packet as the kernel reads it out: the checksum field holds the pseudo header sum.
Bytes Super(Tcp t, std::size_t payload) {
  // Make still writes the IP length for the whole super packet, for example 20 + 20 + 5000 bytes;
  // only the TCP checksum is then replaced by the uncomplemented pseudo header sum, the partial
  // form that kNeedsCsum asks the reader to finish.
  t.payload = payload;
  Bytes p = Make(t);
  const std::size_t ip = IpLen(p);
  Put16(p, ip + 16, static_cast<std::uint16_t>(PseudoRef(p, p.size() - ip)));
  return p;
}

// Describes a super packet as the virtio header would: the checksum starts at the transport
// header, offset 16 is the TCP checksum field, and hdrLen covers IP plus TCP with options, for
// example 40 + 8 * 4 = 72 for v6 with 12 option bytes.
VirtioNetHdr GsoHdr(const Bytes& p, std::uint16_t gso) {
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gsoType = (p[0] >> 4) == 6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
  h.csumStart = static_cast<std::uint16_t>(IpLen(p));
  h.csumOffset = 16;
  h.gsoSize = gso;
  h.hdrLen = static_cast<std::uint16_t>(IpLen(p) + (p[IpLen(p) + 12] >> 4) * 4);
  return h;
}

TEST(ReadSplitter, CutsASuperPacketIntoTheSegmentsTheSenderMeant) {
  struct Case {
    const char* name;
    Tcp tcp;
    std::size_t payload;
    std::uint16_t gso;
    std::size_t outBatch;
  };
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const Case cases[] = {
      {"v4 with FIN PSH CWR", With([](Tcp& t) { t.flags = kAck | kPsh | kFin | kCwr; }), 5000, 1400, 64},
      {"v6 with options", With([&](Tcp& t) { t.v6 = true; t.flags = kAck | kPsh; t.options = timestamps; }), 64000, 1388, 64},
      {"v4, room for two at a time", With([](Tcp& t) { t.flags = kAck | kEce; }), 7000, 1000, 2},
      {"sequence wraps", With([](Tcp& t) { t.seq = 0xffffff00; }), 3000, 1448, 64},
      {"exact multiple", Tcp{}, 2800, 1400, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes super = Super(c.tcp, c.payload);
    // Kept as the reference for the segment payloads, whatever Start or Take do to super.
    const Bytes original = super;
    ReadSplitter splitter;
    ASSERT_TRUE(splitter.Start(GsoHdr(super, c.gso), super));
    // outBatch limits how many segments one Take can fill, so the case with room for two needs
    // several rounds, and each round must return at least one segment until Done.
    PacketArena arena(c.outBatch);
    std::vector<Bytes> segments;
    while (!splitter.Done()) {
      const std::size_t n = splitter.Take(arena.packets());
      ASSERT_GT(n, 0u);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(arena.packets()[i]->offset(), kHeadroom);
        segments.push_back(Data(*arena.packets()[i]));
      }
    }
    // The count rounds up: 5000 bytes at 1400 give 4 segments (three of 1400 and one of 800),
    // while 2800 gives exactly 2.
    const std::size_t want = (c.payload + c.gso - 1) / c.gso;
    ASSERT_EQ(segments.size(), want);
    const std::size_t ip = IpLen(original);
    const std::size_t hdr = ip + (original[ip + 12] >> 4) * 4;
    std::size_t at = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Bytes& s = segments[i];
      const std::size_t len = std::min<std::size_t>(c.gso, c.payload - at);
      ASSERT_EQ(s.size(), hdr + len);
      EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(hdr), s.end(),
                             original.begin() + static_cast<long>(hdr + at)));
      // The sequence number advances by the payload already sent, modulo 2^32: starting at
      // 0xffffff00, the second segment is at 1192.
      EXPECT_EQ(Get32(s, ip + 4), static_cast<std::uint32_t>(c.tcp.seq + at));
      const bool last = i + 1 == segments.size();
      std::uint8_t flags = c.tcp.flags;
      // FIN and PSH may appear only on the last segment and CWR only on the first; ACK and ECE
      // stay on every segment.
      if (!last) flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (i > 0) flags &= static_cast<std::uint8_t>(~kCwr);
      EXPECT_EQ(s[ip + 13], flags) << "segment " << i;
      EXPECT_TRUE(TcpChecksumOk(s)) << "segment " << i;
      if (c.tcp.v6) {
        EXPECT_EQ(Get16(s, 4), s.size() - 40);
      } else {
        EXPECT_EQ(Get16(s, 2), s.size());
        // IPv4 ids count up by one per segment from the super packet's id: 100, 101 and so on.
        EXPECT_EQ(Get16(s, 4), c.tcp.id + i);
        EXPECT_TRUE(Ipv4ChecksumOk(s));
      }
      at += len;
    }
  }
}

// With no GSO type, the splitter only finishes the checksum, so its single output must equal
// Make's packet byte for byte.
TEST(ReadSplitter, FinishesTheChecksumOfAPlainPacket) {
  Tcp t;
  t.payload = 333;
  Bytes p = Super(t, 333);
  // This guards the test: if the partial sum already passed, a splitter that did nothing would
  // still pass.
  ASSERT_FALSE(TcpChecksumOk(p));
  VirtioNetHdr h = GsoHdr(p, 0);
  h.gsoType = VirtioNetHdr::kGsoNone;
  ReadSplitter splitter;
  ASSERT_TRUE(splitter.Start(h, p));
  PacketArena arena(1);
  ASSERT_EQ(splitter.Take(arena.packets()), 1u);
  EXPECT_TRUE(TcpChecksumOk(Data(*arena.packets()[0])));
  EXPECT_EQ(Data(*arena.packets()[0]), Make(t));
}

// A refused Start must also leave the splitter Done, so a caller's Take loop never runs on it.
TEST(ReadSplitter, RefusesHeadersItCannotFollow) {
  const Bytes v4 = Super(Tcp{}, 3000);
  const Bytes v6 = Super(With([](Tcp& t) { t.v6 = true; }), 3000);
  struct Case {
    const char* name;
    Bytes packet;
    VirtioNetHdr hdr;
  };
  std::vector<Case> cases;
  cases.push_back({"v6 type on v4", v4, GsoHdr(v4, 1000)});
  cases.back().hdr.gsoType = VirtioNetHdr::kGsoTcpV6;
  cases.push_back({"UDP segmentation", v6, GsoHdr(v6, 1000)});
  cases.back().hdr.gsoType = 5;
  cases.push_back({"no segment size", v4, GsoHdr(v4, 0)});
  cases.push_back({"transport beyond the packet", v4, GsoHdr(v4, 1000)});
  // This is beyond the 3040-byte v4 super packet (20 + 20 + 3000).
  cases.back().hdr.csumStart = 4000;
  cases.push_back({"transport inside the IP header", v6, GsoHdr(v6, 1000)});
  // Offset 20 lies inside the 40-byte IPv6 header.
  cases.back().hdr.csumStart = 20;
  cases.push_back({"checksum beyond the packet", v4, GsoHdr(v4, 0)});
  cases.back().hdr.gsoType = VirtioNetHdr::kGsoNone;
  // Even without GSO, a checksum field past the end must be refused.
  cases.back().hdr.csumOffset = 5000;
  // This keeps the 20-byte IP header and only 10 of the 20 TCP header bytes.
  cases.push_back({"truncated TCP header", Bytes(v4.begin(), v4.begin() + 30), GsoHdr(v4, 1000)});
  cases.push_back({"empty", Bytes{}, VirtioNetHdr{}});
  for (Case& c : cases) {
    ReadSplitter splitter;
    EXPECT_FALSE(splitter.Start(c.hdr, c.packet)) << c.name;
    EXPECT_TRUE(splitter.Done()) << c.name;
  }
}

// ---- Merging ----

struct MergeCase {
  const char* name;
  std::vector<Tcp> packets;
  std::vector<std::vector<int>> writes;  // packet indices of each write, in write order
};

// Builds the index-th full segment of one flow: seq steps by 1400, id by one and fill by seven, so
// Seg(2) has seq 3800, id 102 and fill 14. A shorter payload does not change the seq spacing.
Tcp Seg(std::uint32_t index, std::size_t payload = 1400) {
  Tcp t;
  t.seq = 1000 + index * 1400;
  t.payload = payload;
  t.id = static_cast<std::uint16_t>(100 + index);
  t.fill = static_cast<std::uint8_t>(index * 7);
  return t;
}
// The requires clause keeps this overload apart from Seg(index, payload), since an integer is not
// invocable.
template <class F>
  requires std::invocable<F, Tcp&>
Tcp Seg(std::uint32_t index, F change) {
  Tcp t = Seg(index);
  change(t);
  return t;
}

std::vector<MergeCase> MergeCases() {
  const Bytes ts1 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const Bytes ts2 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 3};
  // Write indices are positions in packets, not Seg numbers: in "out of order joins its run",
  // position 2 is Seg(1), which joins position 0 although Seg(2) arrived between them.
  std::vector<MergeCase> c = {
      {"in order", {Seg(0), Seg(1), Seg(2)}, {{0, 1, 2}}},
      {"v6 in order", {Seg(0, [](Tcp& t) { t.v6 = true; }), Seg(1, [](Tcp& t) { t.v6 = true; })}, {{0, 1}}},
      {"out of order joins its run", {Seg(0), Seg(2), Seg(1)}, {{0, 2}, {1}}},
      {"duplicate", {Seg(0), Seg(0)}, {{0}, {1}}},
      {"PSH ends the run", {Seg(0), Seg(1, [](Tcp& t) { t.flags = kAck | kPsh; }), Seg(2)}, {{0, 1}, {2}}},
      {"PSH first stands alone", {Seg(0, [](Tcp& t) { t.flags = kAck | kPsh; }), Seg(1)}, {{0}, {1}}},
      {"short segment ends the run", {Seg(0), Seg(1, 700), Seg(2)}, {{0, 1}, {2}}},
      {"longer than the first", {Seg(0, 700), Seg(1)}, {{0}, {1}}},
      {"interleaved flows", {Seg(0), Seg(0, [](Tcp& t) { t.sport = 1; }), Seg(1), Seg(1, [](Tcp& t) { t.sport = 1; })},
       {{0, 2}, {1, 3}}},
      {"other address family", {Seg(0), Seg(1, [](Tcp& t) { t.v6 = true; })}, {{0}, {1}}},
      {"ECE on both", {Seg(0, [](Tcp& t) { t.flags = kAck | kEce; }), Seg(1, [](Tcp& t) { t.flags = kAck | kEce; })}, {{0, 1}}},
      {"ECE on one", {Seg(0), Seg(1, [](Tcp& t) { t.flags = kAck | kEce; })}, {{0}, {1}}},
      {"congestion experienced", {Seg(0, [](Tcp& t) { t.tos = 2; }), Seg(1, [](Tcp& t) { t.tos = 3; })}, {{0}, {1}}},
      {"v6 traffic class", {Seg(0, [](Tcp& t) { t.v6 = true; t.tos = 2; }), Seg(1, [](Tcp& t) { t.v6 = true; t.tos = 3; })}, {{0}, {1}}},
      {"TTL", {Seg(0), Seg(1, [](Tcp& t) { t.ttl = 63; })}, {{0}, {1}}},
      {"acknowledgment", {Seg(0), Seg(1, [](Tcp& t) { t.ack = 78; })}, {{0}, {1}}},
      {"window", {Seg(0), Seg(1, [](Tcp& t) { t.window = 513; })}, {{0}, {1}}},
      {"same options", {Seg(0, [&](Tcp& t) { t.options = ts1; }), Seg(1, [&](Tcp& t) { t.options = ts1; })}, {{0, 1}}},
      {"other options", {Seg(0, [&](Tcp& t) { t.options = ts1; }), Seg(1, [&](Tcp& t) { t.options = ts2; })}, {{0}, {1}}},
      {"bad checksum", {Seg(0), Seg(1, [](Tcp& t) { t.badChecksum = true; }), Seg(2)}, {{0}, {1}, {2}}},
      {"IP options", {Seg(0, [](Tcp& t) { t.ipOptions = true; }), Seg(1, [](Tcp& t) { t.ipOptions = true; })}, {{0}, {1}}},
      {"fragment", {Seg(0, [](Tcp& t) { t.moreFragments = true; }), Seg(1)}, {{0}, {1}}},
      {"pure ACKs", {Seg(0, 0), Seg(0, 0)}, {{0}, {1}}},
  };
  // With a control flag on the middle segment, all three segments end up in separate writes.
  for (std::uint8_t flag : {kSyn, kFin, kRst, kUrg, kCwr}) {
    c.push_back({"control flag", {Seg(0), Seg(1, [flag](Tcp& t) { t.flags = kAck | flag; }), Seg(2)},
                 {{0}, {1}, {2}}});
  }
  // 46 segments of 1400 bytes carry 64400 bytes, which with the 40 header bytes fits in 65535; a
  // 47th would reach 65840, so the last four segments start a second write.
  MergeCase big{"64 KB limit", {}, {{}, {}}};
  for (std::uint32_t i = 0; i < 50; ++i) {
    big.packets.push_back(Seg(i));
    big.writes[i < 46 ? 0 : 1].push_back(static_cast<int>(i));
  }
  c.push_back(big);
  // 64 segments of 100 bytes make only 6440 bytes, so it is the count, not the size, that ends the
  // first write; the ids restart at 100 at i = 64 so that each write's ids count up from its
  // first, as the re-split checks.
  MergeCase small{"segment count limit", {}, {{}, {}}};
  for (std::uint32_t i = 0; i < 70; ++i) {
    Tcp t = Seg(0, 100);
    t.seq = 1000 + i * 100;
    t.id = static_cast<std::uint16_t>(100 + i % 64);
    small.packets.push_back(t);
    small.writes[i < 64 ? 0 : 1].push_back(static_cast<int>(i));
  }
  c.push_back(small);
  return c;
}

TEST(TcpMerger, JoinsWhatTheKernelWouldJoinAndCutsBackToTheSame) {
  // One merger serves every case, so Plan must start from a clean state on each batch.
  TcpMerger merger(128);
  for (const MergeCase& c : MergeCases()) {
    SCOPED_TRACE(c.name);
    PacketArena arena(c.packets.size());
    std::vector<Bytes> originals;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      originals.push_back(Make(c.packets[i]));
      Packet& p = *arena.packets()[i];
      ASSERT_TRUE(p.Assign(kHeadroom, originals[i].size()));
      std::memcpy(p.data().data(), originals[i].data(), originals[i].size());
    }
    merger.Plan(arena.packets());
    std::vector<std::vector<int>> got;
    for (const TcpMerger::Write& w : merger.writes()) {
      auto& members = got.emplace_back();
      // A write's members form a chain from first through next that ends at a negative index; its
      // length and tail must match count and last.
      for (int i = static_cast<int>(w.first); i >= 0; i = merger.next(static_cast<std::size_t>(i))) members.push_back(i);
      EXPECT_EQ(members.size(), w.count);
      EXPECT_EQ(members.back(), static_cast<int>(w.last));
    }
    ASSERT_EQ(got, c.writes);
    for (const TcpMerger::Write& w : merger.writes()) {
      const Bytes first = Data(*arena.packets()[w.first]);
      // A packet left alone goes out as it came in, with no GSO header.
      if (w.count == 1) {
        EXPECT_EQ(w.hdr.gsoType, VirtioNetHdr::kGsoNone);
        EXPECT_EQ(w.hdr.flags, 0);
        EXPECT_EQ(first, originals[w.first]);
        continue;
      }
      // The joined packet as the kernel gets it, cut again as the kernel would cut it, gives
      // back the packets that went in.
      Bytes joined = first;
      // The checks below expect the first packet's IP length to cover the whole write already, so
      // only the payload after hdrLen of each later member is appended.
      for (int i = merger.next(w.first); i >= 0; i = merger.next(static_cast<std::size_t>(i))) {
        const Bytes d = Data(*arena.packets()[static_cast<std::size_t>(i)]);
        joined.insert(joined.end(), d.begin() + w.hdr.hdrLen, d.end());
      }
      if ((joined[0] >> 4) == 4) {
        EXPECT_EQ(Get16(joined, 2), joined.size());
        EXPECT_TRUE(Ipv4ChecksumOk(joined));
      } else {
        EXPECT_EQ(Get16(joined, 4), joined.size() - 40);
      }
      EXPECT_EQ(w.hdr.flags, VirtioNetHdr::kNeedsCsum);
      // As in Super, the checksum field must hold the uncomplemented pseudo header sum over the
      // joined transport bytes.
      EXPECT_EQ(Get16(joined, w.hdr.csumStart + w.hdr.csumOffset),
                PseudoRef(joined, joined.size() - w.hdr.csumStart));
      ReadSplitter splitter;
      // Re-splitting must give back each original exactly: ids, flags, lengths and both checksums.
      ASSERT_TRUE(splitter.Start(w.hdr, joined));
      PacketArena cut(w.count);
      ASSERT_EQ(splitter.Take(cut.packets()), w.count);
      std::size_t k = 0;
      for (int i = static_cast<int>(w.first); i >= 0; i = merger.next(static_cast<std::size_t>(i)), ++k) {
        EXPECT_EQ(Data(*cut.packets()[k]), originals[static_cast<std::size_t>(i)]) << "packet " << i;
      }
    }
  }
}

TEST(TcpMerger, LeavesOtherProtocolsAlone) {
  PacketArena arena(3);
  Bytes udp = Make(Seg(0));
  // This changes only the protocol byte, so the rest still looks like TCP; the 3-byte packet is
  // too short to parse. Each packet must get a write of its own and stay unchanged.
  udp[9] = 17;
  Bytes icmp6 = Make(Seg(1, [](Tcp& t) { t.v6 = true; }));
  icmp6[6] = 58;
  const Bytes junk = {0x45, 0, 0};
  const Bytes* in[] = {&udp, &icmp6, &junk};
  for (std::size_t i = 0; i < 3; ++i) {
    Packet& p = *arena.packets()[i];
    ASSERT_TRUE(p.Assign(kHeadroom, in[i]->size()));
    std::memcpy(p.data().data(), in[i]->data(), in[i]->size());
  }
  TcpMerger merger(2);  // grows to the batch
  merger.Plan(arena.packets());
  ASSERT_EQ(merger.writes().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Data(*arena.packets()[i]), *in[i]);
}

}  // namespace
}  // namespace zorlin::wg
