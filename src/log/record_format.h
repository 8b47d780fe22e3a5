#pragma once

// The lines the sinks' writer threads format, many a second each.

#include <string>
#include <string_view>

#include "log/log.h"

namespace zorlin::log {

// Appends `record` formatted with `pattern` as FormatRecord would, reusing the calling thread's
// broken-down time while the second is the same. Only for threads made after the time zone was
// loaded.
void WriterAppend(std::string& out, std::string_view pattern, const Record& record);

}  // namespace zorlin::log
