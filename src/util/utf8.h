#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorlin::util {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
std::size_t ValidRuneLength(std::string_view s, std::size_t i, char32_t* rune = nullptr);

void AppendRune(std::string& out, char32_t r);

}  // namespace zorlin::util
