/*
 * Decides a request's fate from its header bytes and builds the header-only error replies. Inspect
 * picks a verdict; Admit turns it into a silent drop, an immediate FORMERR or NOTIMP reply, or a
 * parsed Message. A body that passes the header checks but fails to parse also gets FORMERR.
 */
#include "dnsproxy/admission.h"

#include <algorithm>
#include <array>

namespace zorlin::dnsproxy {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kRcodeFormErr = 1;
constexpr std::uint8_t kRcodeNotImp = 4;
constexpr int kOpcodeQuery = 0;
constexpr int kOpcodeNotify = 4;

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

enum class Verdict { kAccept, kIgnore, kFormatError, kNotImplemented };

Verdict Inspect(std::span<const std::uint8_t> m) {
  if (m.size() < kHeaderSize) return Verdict::kIgnore;
  // The QR bit of the third byte marks a response, and responses get no reply at all.
  if (m[2] & 0x80) return Verdict::kIgnore;
  // The opcode is bits 3 to 6 of the third byte: for a third byte of 0x20, (0x20 >> 3) & 0x0F = 4,
  // NOTIFY.
  const int opcode = (m[2] >> 3) & 0x0F;
  if (opcode != kOpcodeQuery && opcode != kOpcodeNotify) return Verdict::kNotImplemented;
  // The counts are at offsets 4, 6, 8 and 10: exactly one question, at most one answer and one
  // authority record, and at most two additional records.
  if (Get16(m, 4) != 1 || Get16(m, 6) > 1 || Get16(m, 8) > 1 || Get16(m, 10) > 2) {
    return Verdict::kFormatError;
  }
  return Verdict::kAccept;
}

}  // namespace

std::vector<std::uint8_t> RejectReply(std::span<const std::uint8_t> request, std::uint8_t rcode) {
  std::vector<std::uint8_t> r(kHeaderSize, 0);
  r[0] = request[0];
  r[1] = request[1];
  const int opcode = (request[2] >> 3) & 0x0F;
  r[2] = static_cast<std::uint8_t>(0x80 | (opcode << 3));
  // The rcode fills the low bits of the fourth byte.
  r[3] = rcode;
  if (opcode == kOpcodeQuery) {
    r[2] |= request[2] & 0x01;
    r[3] |= request[3] & 0x10;
  }
  return r;
}

Admission Admit(std::vector<std::uint8_t> wire) {
  Admission a;
  switch (Inspect(wire)) {
    case Verdict::kIgnore:
      return a;
    case Verdict::kFormatError:
      a.reply = RejectReply(wire, kRcodeFormErr);
      return a;
    case Verdict::kNotImplemented:
      a.reply = RejectReply(wire, kRcodeNotImp);
      return a;
    case Verdict::kAccept:
      break;
  }
  // The header is copied before the wire moves into Parse, since a failed parse leaves nothing to
  // build the FORMERR reply from; Inspect's length check guarantees these 12 bytes.
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy_n(wire.begin(), kHeaderSize, header.begin());
  auto m = Message::Parse(std::move(wire));
  if (!m) {
    a.reply = RejectReply(header, kRcodeFormErr);
    return a;
  }
  a.request.emplace(std::move(*m));
  return a;
}

}  // namespace zorlin::dnsproxy
