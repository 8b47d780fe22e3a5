// The message text in the log is the library's dig-style text without its trailer of query
// time, server and date. Checked against the library's own rendering with those lines removed,
// over messages that use every part of that trailer that stays.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dnsproxy/dns_proxy.h"

namespace zorlin::dnsproxy {
namespace {

// Renders the packet with ldns_pkt2str, copies and frees that malloc'd string, then rebuilds it
// line by line without the three trailer lines.
std::string LibraryTextWithoutTrailer(ldns_pkt* pkt) {
  char* raw = ldns_pkt2str(pkt);
  std::string all(raw);
  std::free(raw);
  std::string out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    // Each line keeps its newline. A last line with no newline runs to the end, so npos becomes
    // the size rather than an offset past it.
    nl = nl == std::string::npos ? all.size() : nl + 1;
    const std::string line = all.substr(pos, nl - pos);
    pos = nl;
    if (line.starts_with(";; Query time:") || line.starts_with(";; SERVER:") ||
        line.starts_with(";; WHEN:")) {
      continue;
    }
    out += line;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Parses one record in presentation form with a default TTL of 0 and no origin or previous owner.
// It uses EXPECT because gtest's ASSERT macros compile only in functions returning void, and a bad
// string is reported with its text.
ldns_rr* RR(const char* text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return rr;
}

// build edits a fresh query in place, and name labels the loop pass through SCOPED_TRACE.
struct Case {
  const char* name;
  void (*build)(ldns_pkt*);
};

// Each case adds one part printed above the trailer: the bare query, EDNS0 with a flag, an option
// or an extended code, records in all three record sections, and an error answer with an authority
// record.
const Case kCases[] = {
    {"plain query", [](ldns_pkt*) {}},
    {"edns with do bit",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 4096);
       ldns_pkt_set_edns_do(p, true);
     }},
    {"edns with an option",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 1232);
       // option 10 (cookie), 8 bytes
       const std::uint8_t data[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
       ldns_pkt_set_edns_data(p, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof data, data));
     }},
    {"edns extended rcode",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 512);
       ldns_pkt_set_edns_extended_rcode(p, 1);
     }},
    {"answer, authority and additional",
     [](ldns_pkt* p) {
       ldns_pkt_set_qr(p, true);
       ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, RR("www.example.com. 60 IN A 192.0.2.1"));
       ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, RR("www.example.com. 60 IN AAAA 2001:db8::1"));
       ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, RR("example.com. 300 IN NS ns1.example.com."));
       ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL, RR("ns1.example.com. 300 IN A 192.0.2.53"));
     }},
    {"name error with soa",
     [](ldns_pkt* p) {
       ldns_pkt_set_qr(p, true);
       ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN);
       ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY,
                        RR("example.com. 300 IN SOA ns1.example.com. host.example.com. "
                           "1 7200 3600 1209600 300"));
     }},
};

TEST(MessageText, IsTheLibraryTextWithoutTheExchangeTrailer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ldns_pkt* pkt = nullptr;
    // Every case starts from the same query with recursion desired, so only what build adds
    // differs between them.
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&pkt, "www.example.com", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN,
                                         LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(pkt, 4242);
    c.build(pkt);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    // The packet is serialized and freed, and both the proxy's parser and the library's parser
    // decode those same bytes, so the comparison covers parsing as well as printing.
    ASSERT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    std::vector<std::uint8_t> bytes(wire, wire + size);
    std::free(wire);
    ldns_pkt_free(pkt);

    auto message = Message::Parse(bytes);
    ASSERT_TRUE(message) << message.error().message();
    ldns_pkt* oracle = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&oracle, bytes.data(), bytes.size()), LDNS_STATUS_OK);
    const std::string want = LibraryTextWithoutTrailer(oracle);
    ldns_pkt_free(oracle);

    EXPECT_EQ(message->Text(), want);
    // Asserts outright that the date line is absent, apart from how the expected text was derived.
    EXPECT_EQ(message->Text().find(";; WHEN:"), std::string::npos);
  }
}

// Wire messages made at random: every header bit and code, names with any byte, records of the
// everyday types the text is printed for here and of types left to the library, EDNS0.
class WireMaker {
public:
  // The fixed seed makes every run build the same messages, so a failure can be replayed.
  explicit WireMaker(std::uint32_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> Message() {
    out_.clear();
    U16(Pick(0, 0xffff));
    U16(Pick(0, 0xffff));  // every flag, opcode and response code
    const int qd = Pick(0, 2), an = Pick(0, 4), ns = Pick(0, 2), ar = Pick(0, 2);
    const bool edns = Pick(0, 1) == 1;
    U16(qd);
    U16(an);
    U16(ns);
    // The OPT record sits in the additional section, so it is counted there on top of ar.
    U16(ar + (edns ? 1 : 0));
    for (int i = 0; i < qd; ++i) {
      Name();
      U16(QuestionType());
      U16(Class());
    }
    for (int i = 0; i < an + ns + ar; ++i) Record();
    if (edns) {
      out_.push_back(0);
      U16(41);
      U16(Pick(0, 0xffff));
      // The TTL field of the OPT record holds the extended rcode and version in its upper 16 bits
      // and the DO flag in bit 15; the low 15 bits stay zero. For example 0x0100 with DO set gives
      // 0x01008000.
      U32(static_cast<std::uint32_t>(Pick(0, 0xffff)) << 16 | static_cast<std::uint32_t>(Pick(0, 1)) << 15);
      if (Pick(0, 1) == 1) {
        U16(8);
        U16(10);  // a cookie option
        U16(4);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(Pick(0, 255)));
      } else {
        U16(0);
      }
    }
    return out_;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
  void U16(int v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<int>(v >> 16));
    U16(static_cast<int>(v & 0xffff));
  }
  // Writes zero to three labels of one to eight bytes each, then the root byte. Zero labels gives
  // the root name alone, and the longest name is 3 × 9 + 1 = 28 bytes.
  void Name() {
    const int labels = Pick(0, 3);
    for (int l = 0; l < labels; ++l) {
      const int len = Pick(1, 8);
      out_.push_back(static_cast<std::uint8_t>(len));
      for (int i = 0; i < len; ++i) {
        // Mostly host-name characters, now and then any byte at all.
        static constexpr char kPlain[] = "abcdefghijklmnopqrstuvwxyz0123456789-_*";
        // One byte in ten is any value from 0 to 255, dots and zeros included. The rest come from
        // the 39 characters of kPlain, indexed 0 to 38, so its trailing NUL is never picked.
        out_.push_back(Pick(0, 9) == 0 ? static_cast<std::uint8_t>(Pick(0, 255))
                                       : static_cast<std::uint8_t>(kPlain[Pick(0, 38)]));
      }
    }
    out_.push_back(0);
  }
  int QuestionType() {
    static constexpr int kTypes[] = {1, 2, 5, 6, 12, 15, 16, 28, 33, 39, 43, 46, 48, 50, 64, 65,
                                     99, 249, 250, 251, 252, 253, 254, 255, 256, 257, 32769, 65280};
    // One time in four the type is any 16-bit value, otherwise it is one from the list.
    return Pick(0, 3) == 0 ? Pick(0, 0xffff) : kTypes[Pick(0, std::size(kTypes) - 1)];
  }
  int Class() {
    static constexpr int kClasses[] = {1, 1, 1, 3, 4, 254, 255, 2, 77};
    return kClasses[Pick(0, std::size(kClasses) - 1)];
  }
  void Record() {
    Name();
    const int kind = Pick(0, 11);
    static constexpr int kTypes[] = {1, 28, 2, 5, 12, 39, 15, 6, 16, 33, 13, 65000};
    U16(kTypes[kind]);
    U16(Class());
    // TTLs past 2^31 as well.
    U32(static_cast<std::uint32_t>(Pick(0, 0x7fff)) << 17 | static_cast<std::uint32_t>(Pick(0, 0x1ffff)));
    // The data length is written as 0 here and patched once the data has been written.
    const std::size_t len_at = out_.size();
    U16(0);
    switch (kTypes[kind]) {
      case 1:
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(Pick(0, 255)));
        break;
      case 28:
        for (int i = 0; i < 16; ++i) {
          out_.push_back(Pick(0, 2) == 0 ? 0 : static_cast<std::uint8_t>(Pick(0, 255)));
        }
        break;
      case 2: case 5: case 12: case 39:
        Name();
        break;
      case 15:
        U16(Pick(0, 0xffff));
        Name();
        break;
      case 6:
        Name();
        Name();
        // Doubling keeps each value even and up to 0xfffffffe, past 2^31.
        for (int i = 0; i < 5; ++i) U32(static_cast<std::uint32_t>(Pick(0, 0x7fffffff)) * 2);
        break;
      case 16:
      case 13:
        // For 13 the bound is 2, so two strings are written. Otherwise Pick(1, 2) is drawn again
        // at each check: the check is always true at s = 0 and true half the time at s = 1, giving
        // one or two strings.
        for (int s = 0; s < (kTypes[kind] == 13 ? 2 : Pick(1, 2)); ++s) {
          const int n = Pick(0, 6);
          out_.push_back(static_cast<std::uint8_t>(n));
          for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(Pick(0, 255)));
        }
        break;
      case 33:
        U16(Pick(0, 0xffff));
        U16(Pick(0, 0xffff));
        U16(Pick(0, 0xffff));
        Name();
        break;
      default:
        for (int i = Pick(0, 6); i > 0; --i) out_.push_back(static_cast<std::uint8_t>(Pick(0, 255)));
    }
    // The length leaves out its own two bytes; four data bytes give len 4, written as 0x00 0x04.
    const std::size_t len = out_.size() - len_at - 2;
    out_[len_at] = static_cast<std::uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(len);
  }

  std::mt19937 rng_;
  std::vector<std::uint8_t> out_;
};

// Lowercase hex of the wire, printed with a failed assertion so the exact message can be rebuilt.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(MessageText, MatchesTheLibraryOnRandomMessages) {
  WireMaker maker(20261216);
  int compared = 0;
  constexpr int kMessages = 4000;
  for (int n = 0; n < kMessages; ++n) {
    const std::vector<std::uint8_t> wire = maker.Message();
    ldns_pkt* oracle = nullptr;
    // Messages the library rejects have no reference text. They are skipped and not counted as
    // compared.
    if (ldns_wire2pkt(&oracle, wire.data(), wire.size()) != LDNS_STATUS_OK) continue;
    const std::string want = LibraryTextWithoutTrailer(oracle);
    std::vector<std::string> questions;
    // Each question is also rendered alone to check QuestionText, with trailing newlines, tabs and
    // spaces trimmed from the library's string.
    for (std::size_t i = 0; i < ldns_pkt_qdcount(oracle); ++i) {
      char* raw = ldns_rr2str(ldns_rr_list_rr(ldns_pkt_question(oracle), i));
      std::string q(raw);
      std::free(raw);
      while (!q.empty() && (q.back() == '\n' || q.back() == '\t' || q.back() == ' ')) q.pop_back();
      questions.push_back(q);
    }
    ldns_pkt_free(oracle);

    auto message = Message::Parse(wire);
    ASSERT_TRUE(message) << Hex(wire);
    ASSERT_EQ(message->Text(), want) << Hex(wire);
    for (std::size_t i = 0; i < questions.size(); ++i) {
      ASSERT_EQ(message->QuestionText(i), questions[i]) << Hex(wire);
    }
    ++compared;
  }
  // Most messages must parse, or the comparison would prove little.
  EXPECT_GT(compared, kMessages * 8 / 10);
}

TEST(MessageText, EveryByteOfANameAndEveryQuestionTypeMatchTheLibrary) {
  auto compare = [](int byte, int type, int cls) {
    // A query with only the recursion-desired flag set and one question. Its name is a single
    // three-byte label with the tested byte between two plain characters.
    std::vector<std::uint8_t> wire = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                      3, 'a', static_cast<std::uint8_t>(byte), 'b', 0,
                                      static_cast<std::uint8_t>(type >> 8),
                                      static_cast<std::uint8_t>(type),
                                      static_cast<std::uint8_t>(cls >> 8),
                                      static_cast<std::uint8_t>(cls)};
    ldns_pkt* oracle = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&oracle, wire.data(), wire.size()), LDNS_STATUS_OK);
    const std::string want = LibraryTextWithoutTrailer(oracle);
    ldns_pkt_free(oracle);
    auto message = Message::Parse(wire);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Text(), want) << "byte " << byte << ", type " << type << ", class " << cls;
  };
  for (int byte = 0; byte < 256; ++byte) compare(byte, 1, 1);
  // Covers every type up to 1099, then a few values near the top of the range.
  for (int type = 0; type < 1100; ++type) compare('x', type, 1);
  for (int type : {32768, 32769, 65280, 65534, 65535}) compare('x', type, 1);
  for (int cls = 0; cls < 300; ++cls) compare('x', 1, cls);
}

}  // namespace
}  // namespace zorlin::dnsproxy
