// EDNS0 option text: identical to the library's for every option it prints safely, and printed
// here for those it does not. Option data ends right at an inaccessible page, so a printer that
// reads one byte past an option faults at once, also inside the uninstrumented library.
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dnsproxy/dns_proxy.h"
#include "dnsproxy/message_text.h"

namespace zorlin::dnsproxy {
namespace {

// Bytes placed so that their last one is the last readable byte before a guard page.
class GuardedBytes {
public:
  GuardedBytes() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(m);
    if (mprotect(base_ + 2 * page_, page_, PROT_NONE) != 0) {
      munmap(base_, 3 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  std::uint8_t* Place(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t* at = base_ + 2 * page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

struct Option {
  std::uint16_t code;
  std::vector<std::uint8_t> data;
};

// The options borrow their data from `guard`.
ldns_edns_option_list* Borrowed(GuardedBytes& guard, const std::vector<Option>& options) {
  ldns_edns_option_list* list = ldns_edns_option_list_new();
  // One guarded region: only the last option's data ends at the guard page.
  std::vector<std::uint8_t> all;
  for (const Option& o : options) all.insert(all.end(), o.data.begin(), o.data.end());
  std::uint8_t* at = guard.Place(all);
  for (const Option& o : options) {
    ldns_edns_option_list_push(
        list, ldns_edns_new(static_cast<ldns_edns_option_code>(o.code), o.data.size(), at));
    at += o.data.size();
  }
  return list;
}

void FreeBorrowed(ldns_edns_option_list* list) {
  for (std::size_t i = 0; i < ldns_edns_option_list_get_count(list); ++i) {
    ldns_edns_free(ldns_edns_option_list_get_option(list, i));
  }
  ldns_edns_option_list_free(list);
}

// One buffer for every rendering: the table renders about a million times.
ldns_buffer* Scratch() {
  static ldns_buffer* b = ldns_buffer_new(4096);
  ldns_buffer_clear(b);
  return b;
}

std::string Text(ldns_buffer* b) {
  return std::string(reinterpret_cast<const char*>(ldns_buffer_begin(b)), ldns_buffer_position(b));
}

std::string Ours(const ldns_edns_option_list* list) {
  ldns_buffer* b = Scratch();
  text::AppendEdnsOptions(b, list);
  EXPECT_TRUE(ldns_buffer_status_ok(b));
  return Text(b);
}

std::string Library(ldns_edns_option_list* list) {
  ldns_buffer* b = Scratch();
  ldns_edns_option_list2buffer_str(b, list);
  return Text(b);
}

std::vector<std::uint8_t> Content(std::size_t n, int pattern) {
  std::vector<std::uint8_t> d(n);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0: d[i] = 0; break;
      case 1: d[i] = 0xff; break;
      // Small numbers: families, opcodes, lengths and codes the printers look up.
      case 2: d[i] = static_cast<std::uint8_t>(i % 4); break;
      default:
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d[i] = static_cast<std::uint8_t>(x);
    }
  }
  return d;
}

// Every option code, in shares that run as tests of their own: the whole is many seconds of
// processor under the sanitizers, more than a loaded machine gives one test before its time-out.
class EdnsOptionCodes : public ::testing::TestWithParam<std::uint32_t> {
public:
  static constexpr std::uint32_t kShares = 8;
  static constexpr std::uint32_t kShare = 0x10000 / kShares;
};

TEST_P(EdnsOptionCodes, EveryCodeAtEveryShortLengthIsSafeAndTheLibrarysWhereItIsSafe) {
  const std::uint32_t first = GetParam() * kShare;
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  const std::vector<std::size_t> short_lengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 18};
  // The option codes the library has printers of its own for get every length up to one past
  // their largest well-formed size, several contents, and long data.
  std::vector<std::size_t> known_lengths;
  for (std::size_t n = 0; n <= 42; ++n) known_lengths.push_back(n);
  for (std::size_t n : {255, 256, 1000, 4000}) known_lengths.push_back(n);

  for (std::uint32_t code = first; code < first + kShare; ++code) {
    const bool known = code <= 20;
    for (std::size_t n : known ? known_lengths : short_lengths) {
      for (int pattern = 0; pattern < (known ? 4 : 1); ++pattern) {
        ldns_edns_option_list* list =
            Borrowed(guard, {{static_cast<std::uint16_t>(code), Content(n, pattern ? pattern : 2)}});
        const std::string ours = Ours(list);
        if (code == LDNS_EDNS_CHAIN) {
          ASSERT_TRUE(ours.starts_with("; CHAIN: ") && ours.ends_with("\n")) << ours;
        } else {
          ASSERT_EQ(ours, Library(list)) << "code " << code << ", length " << n;
        }
        FreeBorrowed(list);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, EdnsOptionCodes,
                         ::testing::Range<std::uint32_t>(0, EdnsOptionCodes::kShares));

TEST(EdnsOptionText, ChainDataIsPrintedAsANameOrAsMalformed) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  struct Case {
    std::vector<std::uint8_t> data;
    std::string want;
  };
  const std::vector<std::uint8_t> long_label = [] {
    std::vector<std::uint8_t> d = {64};
    d.resize(65, 'a');
    d.push_back(0);
    return d;
  }();
  std::string long_label_text = "; CHAIN: malformed chain  40";
  for (int i = 0; i < 64; ++i) long_label_text += " 61";
  long_label_text += " 00\n";
  const Case cases[] = {
      {{}, "; CHAIN: malformed chain \n"},
      {{0}, "; CHAIN: .\n"},
      {{1}, "; CHAIN: malformed chain  01\n"},
      {{1, 'a'}, "; CHAIN: malformed chain  01 61\n"},
      {{1, 'a', 0}, "; CHAIN: a.\n"},
      {{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}, "; CHAIN: example.com.\n"},
      {{1, '.', 1, 0xff, 0}, "; CHAIN: \\..\\255.\n"},
      // Trailing bytes, a compression pointer, a label longer than labels may be.
      {{1, 'a', 0, 0}, "; CHAIN: malformed chain  01 61 00 00\n"},
      {{0xc0, 0x0c}, "; CHAIN: malformed chain  c0 0c\n"},
      {{2, 'a'}, "; CHAIN: malformed chain  02 61\n"},
      {long_label, long_label_text},
  };
  for (const Case& c : cases) {
    ldns_edns_option_list* list = Borrowed(guard, {{LDNS_EDNS_CHAIN, c.data}});
    EXPECT_EQ(Ours(list), c.want);
    FreeBorrowed(list);
  }
}

TEST(EdnsOptionText, OtherOptionsAroundAChainStayTheLibrarys) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.ok());
  const Option cookie{LDNS_EDNS_COOKIE, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Option nsid{LDNS_EDNS_NSID, {'n', 's'}};
  const Option chain_empty{LDNS_EDNS_CHAIN, {}};
  const Option chain_root{LDNS_EDNS_CHAIN, {0}};
  const Option keepalive{LDNS_EDNS_KEEPALIVE, {0, 20}};

  std::string want;
  for (const Option& o : {cookie, nsid, keepalive}) {
    ldns_edns_option_list* one = Borrowed(guard, {o});
    want += Library(one);
    FreeBorrowed(one);
  }
  ldns_edns_option_list* list =
      Borrowed(guard, {cookie, chain_empty, nsid, chain_root, keepalive});
  const std::string ours = Ours(list);
  FreeBorrowed(list);
  const std::size_t nsid_at = want.find("; NSID");
  const std::size_t keepalive_at = want.find("; KEEPALIVE");
  ASSERT_NE(nsid_at, std::string::npos);
  ASSERT_NE(keepalive_at, std::string::npos);
  EXPECT_EQ(ours, want.substr(0, nsid_at) + "; CHAIN: malformed chain \n" +
                      want.substr(nsid_at, keepalive_at - nsid_at) + "; CHAIN: .\n" +
                      want.substr(keepalive_at));
}

// A query as it arrives: the OPT record's options are parsed by the library and printed with the
// message.
TEST(EdnsOptionText, AQueryWithAShortChainOptionHasItsText) {
  for (std::uint8_t len : {0, 1, 2, 3}) {
    std::vector<std::uint8_t> wire = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1,
                                      3, 'w', 'w', 'w', 0, 0, 1, 0, 1,
                                      // OPT: root owner, type 41, size 1232, no flags
                                      0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0,
                                      0, static_cast<std::uint8_t>(4 + len), 0, 13, 0, len};
    for (std::uint8_t i = 0; i < len; ++i) wire.push_back(static_cast<std::uint8_t>('a' + i));
    auto m = Message::Parse(wire);
    ASSERT_TRUE(m) << m.error().message();
    const std::string text = m->Text();
    EXPECT_NE(text.find("\n; CHAIN: malformed chain "), std::string::npos) << text;
    EXPECT_NE(text.find(";; MSG SIZE  rcvd: " + std::to_string(wire.size())), std::string::npos)
        << text;
  }
}

// SVCB and HTTPS records: the library writes their parameter names without making room, so a
// record printed near the end of the buffer's room ended in the library's assertion.
TEST(RecordText, ServiceParametersAtEveryFillOfTheBufferAreTheLibrarysText) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> params;
  };
  // Keys with empty values print as their names; "mandatory" lists print key names too.
  std::vector<std::uint8_t> empty_keys;
  for (int i = 0; i < 40; ++i) {
    for (std::uint8_t b : {0, 2, 0, 0}) empty_keys.push_back(b);  // no-default-alpn
  }
  std::vector<std::uint8_t> mandatory = {0, 0, 0, 60};
  for (int i = 0; i < 30; ++i) {
    mandatory.push_back(0);
    mandatory.push_back(2);
  }
  const Case cases[] = {
      {"empty keys", empty_keys},
      {"mandatory list", mandatory},
      {"alpn and port", {0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 3, 0, 2, 1, 187}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t type : {64, 65}) {
      std::vector<std::uint8_t> wire = {3, 'w', 'w', 'w', 0, 0, static_cast<std::uint8_t>(type),
                                        0, 1, 0, 0, 0, 60};
      const std::size_t rdlength = 2 + 1 + c.params.size();
      wire.push_back(static_cast<std::uint8_t>(rdlength >> 8));
      wire.push_back(static_cast<std::uint8_t>(rdlength));
      wire.insert(wire.end(), {0, 1, 0});  // priority 1, target "."
      wire.insert(wire.end(), c.params.begin(), c.params.end());
      ldns_rr* rr = nullptr;
      std::size_t pos = 0;
      ASSERT_EQ(ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, LDNS_SECTION_ANSWER),
                LDNS_STATUS_OK);
      char* raw = ldns_rr2str(rr);
      const std::string want(raw);
      std::free(raw);
      for (std::size_t fill = 0; fill <= 64; ++fill) {
        ldns_buffer* b = ldns_buffer_new(64);
        for (std::size_t i = 0; i < fill; ++i) ldns_buffer_write_char(b, 'x');
        text::AppendRecord(b, rr);
        ASSERT_TRUE(ldns_buffer_status_ok(b));
        const std::string got(reinterpret_cast<const char*>(ldns_buffer_begin(b)) + fill,
                              ldns_buffer_position(b) - fill);
        ldns_buffer_free(b);
        ASSERT_EQ(got, want) << "fill " << fill;
      }
      ldns_rr_free(rr);
    }
  }
}

}  // namespace
}  // namespace zorlin::dnsproxy
