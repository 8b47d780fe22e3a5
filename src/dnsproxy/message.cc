#include "dnsproxy/dns_proxy.h"

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnsproxy/admission.h"
#include "dnsproxy/message_text.h"
#include "dnsproxy/wire_buffers.h"

namespace zorlin::dnsproxy {

util::Result<Message> Message::Parse(std::vector<std::uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  const ldns_status st = ldns_wire2pkt(&pkt, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (pkt) ldns_pkt_free(pkt);
    return util::Fail(std::string("bad DNS message: ") + ldns_get_errorstr_by_id(st));
  }
  return Message(std::move(wire), pkt);
}

Message::Message(Message&& o) noexcept
    : wire_(std::move(o.wire_)), pkt_(std::exchange(o.pkt_, nullptr)) {}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    KeepWireBuffer(std::move(wire_));
    wire_ = std::move(o.wire_);
    pkt_ = std::exchange(o.pkt_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (pkt_) ldns_pkt_free(pkt_);
  KeepWireBuffer(std::move(wire_));
}

std::uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }

std::size_t Message::QuestionCount() const {
  return ldns_rr_list_rr_count(ldns_pkt_question(pkt_));
}

namespace {

// Text is rendered for every logged query, twice or more: one buffer per thread is reused
// instead of the library's fresh 64 KiB buffer per call.
class TextBuffer {
public:
  TextBuffer() {
    if (cached_ == nullptr) cached_.reset(ldns_buffer_new(kInitial));
    buf_ = cached_.get();
    if (buf_ != nullptr) ldns_buffer_clear(buf_);
  }
  ~TextBuffer() {
    // An unusually large message leaves its memory with it rather than with the thread.
    if (buf_ != nullptr && ldns_buffer_capacity(buf_) > kKeep) cached_.reset();
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  ldns_buffer* get() const { return buf_; }
  // Appends the text made so far without the blanks and line ends it finishes with.
  void AppendTrimmed(std::string& out, std::string_view blanks) const {
    if (buf_ == nullptr || !ldns_buffer_status_ok(buf_)) return;
    std::string_view text(reinterpret_cast<const char*>(ldns_buffer_begin(buf_)),
                          ldns_buffer_position(buf_));
    const std::size_t end = text.find_last_not_of(blanks);
    out.append(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }

private:
  static constexpr std::size_t kInitial = 4096;
  static constexpr std::size_t kKeep = 64 * 1024;
  struct Free {
    void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
  };
  static thread_local std::unique_ptr<ldns_buffer, Free> cached_;
  ldns_buffer* buf_ = nullptr;
};
thread_local std::unique_ptr<ldns_buffer, TextBuffer::Free> TextBuffer::cached_;

}  // namespace

void Message::AppendQuestionText(std::string& out, std::size_t index) const {
  TextBuffer buffer;
  if (buffer.get() == nullptr) return;
  text::AppendRecord(buffer.get(), ldns_rr_list_rr(ldns_pkt_question(pkt_), index));
  buffer.AppendTrimmed(out, "\n\t ");
}

std::string Message::QuestionText(std::size_t index) const {
  std::string s;
  AppendQuestionText(s, index);
  return s;
}

void Message::AppendText(std::string& out) const {
  // The query time, server and date of the library's text describe a live exchange that a parsed
  // message knows nothing of, and printing the date would cost a time-zone look-up through the
  // thread-unsafe ctime on every logged message: the text stops before them.
  TextBuffer buffer;
  if (buffer.get() == nullptr) return;
  text::AppendMessage(buffer.get(), pkt_);
  buffer.AppendTrimmed(out, "\n ");
}

std::string Message::Text() const {
  std::string s;
  AppendText(s);
  return s;
}

std::uint16_t Message::EdnsUdpSize() const {
  return ldns_pkt_edns(pkt_) ? ldns_pkt_edns_udp_size(pkt_) : 0;
}

void AppendMessageText(std::string& out, const Message& m, bool /*plus*/) { m.AppendText(out); }

void AppendMessageText(std::string& out, const QuestionOf& q, bool /*plus*/) {
  q.message.AppendQuestionText(out, q.index);
}

std::vector<std::uint8_t> FailureReply(const Message& request) {
  const ldns_pkt* req = request.Packet();
  ldns_pkt* r = ldns_pkt_new();
  if (!r) return RejectReply(request.Wire(), LDNS_RCODE_SERVFAIL);
  ldns_pkt_set_id(r, ldns_pkt_id(req));
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(req));
  if (ldns_pkt_get_opcode(req) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(req));
    ldns_pkt_set_cd(r, ldns_pkt_cd(req));
  }
  ldns_pkt_set_rcode(r, LDNS_RCODE_SERVFAIL);
  if (ldns_rr_list_rr_count(ldns_pkt_question(req)) > 0) {
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION,
                     ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(req), 0)));
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> out;
  if (ldns_pkt2wire(&wire, r, &size) == LDNS_STATUS_OK) {
    out.assign(wire, wire + size);
  } else {
    out = RejectReply(request.Wire(), LDNS_RCODE_SERVFAIL);
  }
  std::free(wire);
  ldns_pkt_free(r);
  return out;
}

}  // namespace zorlin::dnsproxy
