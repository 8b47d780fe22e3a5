#pragma once

// Joining formatted lines into few writes, for the sinks that write many lines at a time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"

namespace zorlin::log {

// Formats the records' lines straight into writes of at most `limit` bytes, whole lines only; a
// line longer than that goes alone. `out` is scratch space, kept by the caller for its capacity.
template <class AppendLine, class Write>
void WriteJoined(std::span<const RecordView> records, std::size_t limit, std::string& out,
                 AppendLine append, Write write) {
  out.clear();
  for (const RecordView& record : records) {
    const std::size_t start = out.size();
    append(out, record);
    if (out.size() > limit && start > 0) {
      write(std::string_view(out).substr(0, start));
      out.erase(0, start);
    }
  }
  if (!out.empty()) write(out);
  // A batch of long lines leaves no lasting buffer behind it.
  if (out.capacity() > 2 * limit && out.capacity() > 256 * 1024) std::string().swap(out);
}

}  // namespace zorlin::log
