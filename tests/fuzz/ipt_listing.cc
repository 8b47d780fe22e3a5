// The rule listing of `iptables -S` as the obsolete-rule clean-up reads it: whatever the listing
// holds, every deletion it yields is a chain and words without blanks, taken from one line.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipt/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  for (const auto& rule : zorlin::ipt::RuleDeletions(listing, "wg1")) {
    if (rule.empty()) std::abort();
    for (const auto& word : rule) {
      if (word.empty()) std::abort();
      for (char c : word) {
        if (c == '\n' || std::isspace(static_cast<unsigned char>(c)) != 0) std::abort();
      }
    }
  }
  return 0;
}
