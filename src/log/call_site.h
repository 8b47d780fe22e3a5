#pragma once

// Names of the call sites that log, each worked out once and kept for the life of the process.

#include <source_location>
#include <string_view>

namespace zorlin::log {

// SourceName(loc), interned: the view stays valid until the process ends.
std::string_view InternedSourceName(const std::source_location& loc);

}  // namespace zorlin::log
