// The web service's request target: which handler it goes to, and for an asset the file below
// the assets folder, which must never be able to leave it; then the file's content type.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const zorlin::web::Route r = zorlin::web::RouteTarget(target);
  if (!r.asset || r.file.empty()) return 0;
  const std::string_view file = r.file;
  // A file named relative to the folder, without NUL bytes and without dot segments.
  if (file.front() == '/' || file.find('\0') != std::string_view::npos) __builtin_trap();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = file.find('/', start);
    const std::string_view segment = file.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == ".." || segment == ".") __builtin_trap();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  (void)zorlin::web::ContentTypeFor(file);
  return 0;
}
