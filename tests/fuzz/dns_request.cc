// The DNS request path past the socket. The input is what a TCP client sends: messages behind
// two-byte lengths (a UDP datagram is one such message without its length). Each goes through
// the servers' admission, and what passes on through the logged texts of the message and its
// questions, the EDNS size offer, and the SERVFAIL reply, which must itself parse and answer the
// request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dnsproxy/admission.h"

namespace {

void Request(std::vector<std::uint8_t> wire) {
  using zorlin::dnsproxy::Message;
  const std::vector<std::uint8_t> sent = wire;
  auto a = zorlin::dnsproxy::Admit(std::move(wire));
  if (!a.request) {
    // A rejection echoes the identifier.
    if (!a.reply.empty() && (a.reply.size() != 12 || a.reply[0] != sent[0] || a.reply[1] != sent[1])) {
      __builtin_trap();
    }
    return;
  }
  const Message& m = *a.request;
  std::string text;
  m.AppendText(text);
  for (std::size_t i = 0; i < m.QuestionCount(); ++i) m.AppendQuestionText(text, i);
  (void)m.EdnsUdpSize();
  auto reply = Message::Parse(zorlin::dnsproxy::FailureReply(m));
  if (!reply || reply->Id() != m.Id()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  // A zero length ends the connection, as a short read does.
  while (stream.size() >= 2) {
    const std::size_t n = static_cast<std::size_t>(stream[0]) << 8 | stream[1];
    if (n == 0 || n > stream.size() - 2) break;
    Request(std::vector<std::uint8_t>(stream.begin() + 2, stream.begin() + 2 + static_cast<std::ptrdiff_t>(n)));
    stream = stream.subspan(2 + n);
  }
  return 0;
}
