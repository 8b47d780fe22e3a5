#include "log/watched_writer.h"

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>

#include "log/call_site.h"
#include "util/message_format.h"

namespace zorlin::log {

namespace {

Record Notice(Level level, std::chrono::system_clock::time_point t, std::string message,
              std::source_location loc = std::source_location::current()) {
  Record r;
  r.level = level;
  r.time = t;
  r.source = InternedSourceName(loc);
  r.message = std::move(message);
  return r;
}

std::uint64_t Lines(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

WatchedWriter::WatchedWriter(std::unique_ptr<Writer> inner, ConsoleFn console,
                             std::function<Clock::time_point()> now, std::chrono::seconds quiet)
    : inner_(std::move(inner)), console_(std::move(console)), now_(std::move(now)),
      quiet_(quiet) {}

util::Result<std::size_t> WatchedWriter::Write(std::string_view bytes) {
  // A line too long for any file is refused alone; the file itself is fine.
  if (bytes.size() > inner_->MaxWrite()) return inner_->Write(bytes);
  if (failing_ && !Recovered()) {
    lost_ += Lines(bytes);
    return util::Fail("log file not written");
  }
  auto written = inner_->Write(bytes);
  if (!written) Failed(written.error(), bytes);
  return written;
}

void WatchedWriter::Failed(const util::Error& error, std::string_view bytes) {
  failing_ = true;
  lost_ = Lines(bytes);
  const auto now = Now();
  // A clock set back counts as time passed: better a line too many than a failure unsaid.
  told_ = !last_told_ || now - *last_told_ >= quiet_ || now < *last_told_;
  if (!told_) return;
  last_told_ = now;
  console_(Notice(Level::EROR, now,
                  util::Sprintf("log file not written: %s; its lines are dropped until it can be "
                               "written again",
                               error.message())));
}

// Tries the file with the line that says what was lost, so that the gap shows where it is.
bool WatchedWriter::Recovered() {
  const Record notice =
      Notice(Level::WARN, Now(),
             util::Sprintf("log file written again: %d lines were lost", lost_));
  if (!inner_->Write(FormatRecord(kFilePattern, notice))) return false;
  failing_ = false;
  if (told_) console_(notice);
  lost_ = 0;
  return true;
}

}  // namespace zorlin::log
