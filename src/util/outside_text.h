#pragma once

// Text that came from outside the process (a peer, a client, a file a stranger can write) on its
// way into a log line or an error text. A terminal that shows the log acts on control bytes, and
// a newline would forge a line of its own, so the text is shown with its control characters as
// escapes and cut to a bound, the cut saying how long the value was.
//
//   log::Info("client version %s", util::Outside(version));
//   log::Warn("bad key %s", util::Outside(key, 64));
//
// Escaped: bytes below 0x20 and 0x7f (\n \r \t \x1b ...), a backslash (so an escape in the value
// cannot pass for one made here), the C1 controls U+0080..U+009F, and the Unicode format
// controls that reorder or hide what a terminal shows (U+061C, U+200B..U+200F, U+2028..U+202E,
// U+2060..U+2069, U+FEFF) as \u escapes; invalid UTF-8 bytes as \x escapes. Valid UTF-8
// otherwise stays as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorlin::util {

inline constexpr std::size_t kOutsideTextLimit = 256;

struct OutsideText {
  std::string_view text;
  std::size_t limit = kOutsideTextLimit;  // bytes of the value shown; the escapes add to it
};

inline OutsideText Outside(std::string_view text, std::size_t limit = kOutsideTextLimit) {
  return OutsideText{text, limit};
}

// Appends the escaped value; past `limit` bytes of the value it ends with "...(N bytes)".
void AppendOutsideText(std::string& out, std::string_view text, std::size_t limit);
std::string EscapeOutside(std::string_view text, std::size_t limit = kOutsideTextLimit);

// The log's templates print it under %s, %v and %q.
inline void AppendMessageText(std::string& out, const OutsideText& v, bool) {
  AppendOutsideText(out, v.text, v.limit);
}

}  // namespace zorlin::util
