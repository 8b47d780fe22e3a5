// The message-template formatter on any template, with a prefix of a fixed argument list whose
// length the first byte picks; a NUL byte separates the template from the text the text
// arguments hold.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/message_format.h"

namespace {

using zorlin::util::FormatArg;
using zorlin::util::detail::PrintErased;

template <class T>
FormatArg Arg(const T& v) {
  return FormatArg(&v, &PrintErased<T>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string_view tmpl = input.substr(0, nul);
  const std::string text(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  const long long negative = -9223372036854775807LL - 1;
  const unsigned long long big = ~0ULL;
  const double ratio = -1.5e-7;
  const bool yes = true;
  const char letter = static_cast<char>(data[0]);
  const zorlin::util::Error error(text);
  const std::chrono::nanoseconds rtt(1234567);
  const std::vector<std::string> list = {text, ""};
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::optional<int> absent;
  const FormatArg args[] = {Arg(text), Arg(negative), Arg(big),  Arg(ratio),  Arg(yes),   Arg(letter),
                        Arg(error), Arg(rtt),     Arg(list), Arg(bytes), Arg(absent)};
  const std::size_t count = data[0] % (std::size(args) + 1);
  (void)zorlin::util::detail::Format(tmpl, std::span<const FormatArg>(args, count));
  (void)zorlin::util::Quote(text);
  return 0;
}
