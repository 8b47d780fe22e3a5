/*
 * Prepares text from outside the process for a log line. AppendOutsideText walks the value up to
 * the limit, copying runs of printable ASCII and valid UTF-8 unchanged and writing control bytes,
 * backslashes, invalid bytes and the format controls as escapes. EscapeOutside returns the same
 * text in a string of its own.
 */
#include "util/outside_text.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zorlin::util {
namespace {

bool IsFormatControl(char32_t r) {
  // These ranges are compared with decoded code points, so 0x80..0x9F matches the two-byte C1
  // characters, not raw bytes.
  return (r >= 0x80 && r <= 0x9F) || r == 0x061C || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF;
}

void AppendByteEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    // Any other byte gets two lowercase hex digits: ESC gives "\x1b".
    default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
  }
}

}  // namespace

void AppendOutsideText(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size() && i < limit) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      // The common case: a run of printable ASCII copied at once.
      std::size_t j = i + 1;
      while (j < text.size() && j < limit) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c < 0x20 || c >= 0x7f || c == '\\') break;
        ++j;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      AppendByteEscape(out, b);
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = ValidRuneLength(text, i, &rune);
    // A length of 0 means no valid character starts here, so only this one byte is escaped.
    if (n == 0) {
      AppendByteEscape(out, b);
      ++i;
    } else if (i + n > limit) {
      break;  // a character the bound would split is left out whole
    } else if (IsFormatControl(rune)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(rune));
      i += n;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  // A stop at the limit or before a split character appends the whole length: a 300-byte printable
  // value under limit 256 shows 256 bytes, then "...(300 bytes)".
  if (i < text.size()) fmt::format_to(std::back_inserter(out), "...({} bytes)", text.size());
}

std::string EscapeOutside(std::string_view text, std::size_t limit) {
  std::string out;
  AppendOutsideText(out, text, limit);
  return out;
}

}  // namespace zorlin::util
