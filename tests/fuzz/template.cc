// The template engine on any template text, in both modes, with any field value: the first byte
// picks the mode, a NUL byte separates the template from the value every text field holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using zorlin::util::Template;
  using zorlin::util::TemplateMode;
  const TemplateMode mode = (data[0] & 1) ? TemplateMode::kHtml : TemplateMode::kText;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string value(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  auto t = Template::Parse("fuzz.html", text, mode);
  if (!t) return 0;
  const zorlin::util::TemplateData fields = {
      {"Name", value}, {"Device", value}, {"Platform", std::string("macOS")},
      {"Connector", std::string()}, {"Yes", true}, {"No", false},
  };
  std::string out;
  (void)t->Execute(out, fields);
  // A template without actions is its own output in plain-text mode.
  if (mode == TemplateMode::kText && text.find("{{") == std::string_view::npos && out != text) {
    __builtin_trap();
  }
  return 0;
}
