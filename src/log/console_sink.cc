#include "log/console_sink.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "log/joined_write.h"
#include "log/record_format.h"

namespace zorlin::log {

namespace {

constexpr std::string_view kColourReset = "\033[0m";

std::string_view Colour(Level level) {
  switch (level) {
    case Level::FNST: return "\033[0;34m";
    case Level::FINE: return "\033[0;36m";
    case Level::DEBG: return "\033[0;32m";
    case Level::TRAC: return "\033[0;35m";
    case Level::INFO: return "";
    case Level::WARN: return "\033[1;33m";
    case Level::EROR: return "\033[0;31m";
    case Level::CRIT: return "\033[0;31m";
  }
  return "";
}

// Writes all of `bytes`; false when the console is gone (its reader closed the pipe, the
// terminal hung up): a console that failed once is never written to again.
bool WriteConsole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A console someone made non-blocking loses what it cannot take now, and stays.
      return errno == EAGAIN;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<Sink> ConsoleSink(int fd) {
  // Only the sink's writer touches it, or the crashing thread once that writer is detached.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto joined = std::make_shared<std::string>();
  return std::make_shared<Sink>(Level::INFO, [fd, gone, joined](std::span<const RecordView> records) {
    if (gone->load(std::memory_order_relaxed)) return;
    // Lines leave in writes of at most PIPE_BUF bytes. A pipe takes such a write whole, so a
    // line never interleaves with another writer's, and a slow reader is waited for no longer
    // than for a line or two; a steady stream costs a write per handful of lines, not per line.
    WriteJoined(
        records, PIPE_BUF, *joined,
        [](std::string& out, const RecordView& record) {
          out += Colour(record.level);
          WriterAppend(out, kConsolePattern, record);
          out += kColourReset;
        },
        [fd, &gone](std::string_view bytes) {
          if (gone->load(std::memory_order_relaxed)) return;
          if (!WriteConsole(fd, bytes)) gone->store(true, std::memory_order_relaxed);
        });
  }, nullptr);
}

}  // namespace zorlin::log
