#pragma once

// The lines the sinks' writer threads format, many a second each.

#include <string>
#include <string_view>

#include "log/log.h"

namespace zorlin::log {

// Appends `record` formatted with `pattern` as FormatRecord would. The calling thread keeps
// what the pattern makes of the current second (its time fields and text) and reuses it while
// the second and the pattern are the same, so a line costs the copies of its level, source and
// message. Only for threads made after the time zone was loaded.
void WriterAppend(std::string& out, std::string_view pattern, const RecordView& record);

}  // namespace zorlin::log
