/*
 * EscapeOutside renders text from outside the program so that it cannot act on a terminal or a log
 * reader. It escapes control characters, backslashes, bidirectional and format code points, C1
 * controls and invalid UTF-8. An optional byte bound cuts the text and reports its full length,
 * and Outside carries the same escaping through Sprintf.
 */
#include "util/outside_text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/message_format.h"

namespace zorlin::util {
namespace {

TEST(OutsideText, EscapesWhatATerminalOrALogReaderWouldActOn) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"OpenSSH_9.2p1 Debian-2", "OpenSSH_9.2p1 Debian-2"},
      {"eve\n[2026-01-01 00:00:00] [EROR] forged", "eve\\n[2026-01-01 00:00:00] [EROR] forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},               // UTF-8 kept
      {"abc\xe2\x80\xae" "fdp.exe", "abc\\u202efdp.exe"},                     // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9\xef\xbb\xbf", "\\u2066x\\u2069\\ufeff"},   // isolates, BOM
      {"\xc2\x85next", "\\u0085next"},                                        // C1 control
      {"bad\xff\xc3", "bad\\xff\\xc3"},                                       // invalid UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                    // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeOutside(c.in), c.want) << c.in;
}

// The bound counts input bytes, and the suffix gives the original length: 7 bytes with bound 6
// keeps "abcdef" and appends "...(7 bytes)". Input that fits gets no suffix, even at bound 0.
TEST(OutsideText, IsCutAtItsBoundAndSaysTheWholeLength) {
  EXPECT_EQ(EscapeOutside("abcdef", 6), "abcdef");
  EXPECT_EQ(EscapeOutside("abcdefg", 6), "abcdef...(7 bytes)");
  EXPECT_EQ(EscapeOutside(std::string(150000, 'A'), 8), "AAAAAAAA...(150000 bytes)");
  // A character the bound would split is left out whole, never half written.
  EXPECT_EQ(EscapeOutside("ab\xe2\x82\xac", 3), "ab...(5 bytes)");
  EXPECT_EQ(EscapeOutside("", 0), "");
  EXPECT_EQ(EscapeOutside("x", 0), "...(1 bytes)");
}

TEST(OutsideText, PrintsThroughTheMessageTemplates) {
  EXPECT_EQ(Sprintf("version %s", Outside("SSH-2.0-x\r\n")), "version SSH-2.0-x\\r\\n");
  // With bound 3 the newline falls outside the kept "A=1", so no \n escape appears, and the suffix
  // gives the 5-byte whole.
  EXPECT_EQ(Sprintf("env %v", Outside("A=1\nB", 3)), "env A=1...(5 bytes)");
}

}  // namespace
}  // namespace zorlin::util
