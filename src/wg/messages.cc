/*
 * Converts the three handshake messages and the data header between their structs and
 * little-endian wire bytes. Each parse function first checks the datagram's length and its
 * four-byte header (type byte, then three zero bytes). A Reader then walks the fields after the
 * header in struct order. Each Serialize does the reverse through a Writer, into a span whose
 * fixed size the type enforces. The Load/Store helpers serve both directions and the data header.
 */
#include "wg/messages.h"

#include <algorithm>

namespace zorlin::wg {
namespace {

// Reads fixed fields in order, so every offset follows from the fields before it.
class Reader {
public:
  // Reader does no bounds checks of its own. Callers must check the length first, which HasHeader
  // does by demanding the exact message size.
  explicit Reader(Bytes b) : p_(b.data()) {}
  std::uint32_t U32() {
    const auto v = LoadLe32(p_);
    p_ += 4;
    return v;
  }
  // N comes from the array type, so each field's width follows its declaration in the struct.
  template <std::size_t N>
  void Into(std::array<std::uint8_t, N>& a) {
    std::copy_n(p_, N, a.begin());
    p_ += N;
  }

private:
  const std::uint8_t* p_;
};

class Writer {
public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void U32(std::uint32_t v) {
    StoreLe32(p_, v);
    p_ += 4;
  }
  template <std::size_t N>
  void From(const std::array<std::uint8_t, N>& a) {
    // std::copy returns the end of what it wrote, which becomes the next write position.
    p_ = std::copy(a.begin(), a.end(), p_);
  }

private:
  std::uint8_t* p_;
};

// The size must match exactly, so a datagram one byte too long is refused just like a short one.
bool HasHeader(Bytes d, MessageType type, std::size_t size) {
  // The three reserved bytes must be zero, as every sender writes them.
  return d.size() == size && d[0] == static_cast<std::uint8_t>(type) && d[1] == 0 && d[2] == 0 &&
         d[3] == 0;
}

// Stored little-endian, this puts the type in byte 0 and zeros in the reserved bytes, e.g.
// kResponse (2) becomes 02 00 00 00.
std::uint32_t Header(MessageType type) { return static_cast<std::uint32_t>(type); }

}  // namespace

// Least significant byte first, e.g. bytes 01 02 03 04 give 0x04030201.
std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The low word comes from the first four bytes and the high word from the next four.
std::uint64_t LoadLe64(const std::uint8_t* p) {
  return std::uint64_t{LoadLe32(p)} | std::uint64_t{LoadLe32(p + 4)} << 32;
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  StoreLe32(p, static_cast<std::uint32_t>(v));
  StoreLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// This only classifies the datagram. Lengths are checked later by the matching parse function, and
// 1 to 4 are the four enumerators.
std::optional<MessageType> TypeOf(Bytes d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  if (d[0] < 1 || d[0] > 4) return std::nullopt;
  return static_cast<MessageType>(d[0]);
}

std::optional<Initiation> ParseInitiation(Bytes d) {
  if (!HasHeader(d, MessageType::kInitiation, kInitiationSize)) return std::nullopt;
  Initiation m;
  Reader r(d.subspan(4));
  m.sender = r.U32();
  r.Into(m.ephemeral);
  r.Into(m.encrypted_static);
  r.Into(m.encrypted_timestamp);
  r.Into(m.mac1);
  r.Into(m.mac2);
  return m;
}

std::optional<Response> ParseResponse(Bytes d) {
  if (!HasHeader(d, MessageType::kResponse, kResponseSize)) return std::nullopt;
  Response m;
  Reader r(d.subspan(4));
  m.sender = r.U32();
  m.receiver = r.U32();
  r.Into(m.ephemeral);
  r.Into(m.encrypted_nothing);
  r.Into(m.mac1);
  r.Into(m.mac2);
  return m;
}

std::optional<CookieReply> ParseCookieReply(Bytes d) {
  if (!HasHeader(d, MessageType::kCookieReply, kCookieReplySize)) return std::nullopt;
  CookieReply m;
  Reader r(d.subspan(4));
  m.receiver = r.U32();
  r.Into(m.nonce);
  r.Into(m.encrypted_cookie);
  return m;
}

void Serialize(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out) {
  Writer w(out.data());
  w.U32(Header(MessageType::kInitiation));
  w.U32(m.sender);
  w.From(m.ephemeral);
  w.From(m.encrypted_static);
  w.From(m.encrypted_timestamp);
  w.From(m.mac1);
  w.From(m.mac2);
}

void Serialize(const Response& m, std::span<std::uint8_t, kResponseSize> out) {
  Writer w(out.data());
  w.U32(Header(MessageType::kResponse));
  w.U32(m.sender);
  w.U32(m.receiver);
  w.From(m.ephemeral);
  w.From(m.encrypted_nothing);
  w.From(m.mac1);
  w.From(m.mac2);
}

void Serialize(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out) {
  Writer w(out.data());
  w.U32(Header(MessageType::kCookieReply));
  w.U32(m.receiver);
  w.From(m.nonce);
  w.From(m.encrypted_cookie);
}

// The data length is checked only against a minimum, so payloads of any length pass, as long as
// the header and tag fit.
std::optional<DataHeader> ParseDataHeader(Bytes d) {
  if (d.size() < kDataMinSize || d[0] != static_cast<std::uint8_t>(MessageType::kData) ||
      d[1] != 0 || d[2] != 0 || d[3] != 0)
    return std::nullopt;
  // The receiver sits at bytes 4..7 and the counter at bytes 8..15, which together make up the 16
  // header bytes.
  return DataHeader{LoadLe32(d.data() + 4), LoadLe64(d.data() + 8)};
}

void WriteDataHeader(const DataHeader& h, std::span<std::uint8_t, kDataHeaderSize> out) {
  StoreLe32(out.data(), Header(MessageType::kData));
  StoreLe32(out.data() + 4, h.receiver);
  StoreLe64(out.data() + 8, h.counter);
}

}  // namespace zorlin::wg
