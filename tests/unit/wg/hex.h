/*
 * Converts between bytes and lowercase hex text for tests: Unhex reads digits in pairs, Hex writes
 * two digits per byte, and Array builds a fixed-size array on top of Unhex.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorlin::wg::testing {

inline std::vector<std::uint8_t> Unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Or-ing 0x20 folds an uppercase letter to lowercase, so 'F' and 'f' both give 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // A trailing odd digit is left out: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

template <class A>
A Array(std::string_view hex) {
  A a{};
  const auto v = Unhex(hex);
  // Hex shorter than the array leaves the rest zero; bytes beyond the array's size are ignored.
  for (std::size_t i = 0; i < a.size() && i < v.size(); ++i) a[i] = v[i];
  return a;
}

}  // namespace zorlin::wg::testing
