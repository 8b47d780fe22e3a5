#pragma once

// Joining formatted lines into few writes, for the sinks that write many lines at a time.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"

namespace zorlin::log {

// Formats the records' lines straight into writes of at most `limit` bytes, whole lines only; a
// line longer than that goes alone.
template <class AppendLine, class Write>
void WriteJoined(std::span<const Record* const> records, std::size_t limit, AppendLine append,
                 Write write) {
  std::string out;
  out.reserve(std::min<std::size_t>(limit, 16 * 1024));
  for (const Record* record : records) {
    const std::size_t start = out.size();
    append(out, *record);
    if (out.size() > limit && start > 0) {
      write(std::string_view(out).substr(0, start));
      out.erase(0, start);
    }
  }
  if (!out.empty()) write(out);
}

}  // namespace zorlin::log
