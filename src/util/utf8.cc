/*
 * Decodes and encodes single UTF-8 code points. ValidRuneLength takes the length from the lead
 * byte's high bits, folds six bits from each continuation byte into the value and rejects overlong
 * forms, surrogates and values past U+10FFFF; AppendRune writes the one- to four-byte form.
 */
#include "util/utf8.h"

namespace zorlin::util {

std::size_t ValidRuneLength(std::string_view s, std::size_t i, char32_t* rune) {
  // i must be below s.size(); a sequence cut off by the end of s, or with a byte not of the form
  // 10xxxxxx, gives 0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    if (rune != nullptr) *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // For C3 A9, r is 0x03 then 0xE9, not below 0x80, so 2 is returned; C0 80 gives 0, below 0x80,
  // rejected as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  if (rune != nullptr) *rune = r;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace zorlin::util
