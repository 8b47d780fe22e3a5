/*
 * Stamps standard-logger text with local time and ensures a final newline. It then passes the line
 * to StdLogWriter, which hands it to Warn, or writes it straight to standard error.
 */
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/fs.h"
#include "log/log.h"

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

std::string LocalStamp(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::size_t StdLogWriter::Write(std::string_view bytes) {
  Warn("standard logger: %s", bytes);
  return bytes.size();
}

void StdLoggerLine(std::string_view text) {
  std::string line = LocalStamp(Clock::now());
  line += text;
  // A newline is added only when missing, so text that already ends a line is not doubled.
  if (!line.ends_with('\n')) line += '\n';
  if (StdLoggerRedirected()) {
    StdLogWriter{}.Write(line);
  } else {
    (void)fs::WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace zorlin::log
