#pragma once

// The console sink: coloured lines to a descriptor the logger does not own.

#include <memory>

#include "log/sink.h"

namespace zorlin::log {

// A sink writing to `fd`, which it never closes.
std::shared_ptr<Sink> ConsoleSink(int fd);

}  // namespace zorlin::log
