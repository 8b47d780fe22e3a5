#include "log/record_format.h"

#include <chrono>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::time_t Seconds(const Record& record) {
  return Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(record.time));
}

// A sink's writer formats many lines a second: the broken-down time is reused while the second
// is the same, sparing the time-zone lock that every localtime_r call takes. Per thread, and
// each sink has a thread of its own made after the time zone was loaded, so it never goes stale.
const std::tm& WriterLocalTime(std::time_t tt) {
  thread_local std::time_t cached_tt = -1;
  thread_local std::tm cached_tm{};
  if (tt != cached_tt) {
    localtime_r(&tt, &cached_tm);
    cached_tt = tt;
  }
  return cached_tm;
}

void AppendRecordAt(std::string& out, std::string_view pattern, const Record& record,
                    const std::tm& tm) {
  out.reserve(out.size() + pattern.size() + record.source.size() + record.message.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'T':
        AppendTwo(out, tm.tm_hour);
        out += ':';
        AppendTwo(out, tm.tm_min);
        out += ':';
        AppendTwo(out, tm.tm_sec);
        break;
      case 'D':
        fmt::format_to(std::back_inserter(out), "{:04d}/", tm.tm_year + 1900);
        AppendTwo(out, tm.tm_mon + 1);
        out += '/';
        AppendTwo(out, tm.tm_mday);
        break;
      case 'Z':
        if (tm.tm_zone != nullptr) out += tm.tm_zone;
        break;
      case 'z': {
        const long off = tm.tm_gmtoff;
        const long abs_min = (off < 0 ? -off : off) / 60;
        out += off < 0 ? '-' : '+';
        AppendTwo(out, static_cast<int>(abs_min / 60));
        AppendTwo(out, static_cast<int>(abs_min % 60));
        break;
      }
      case 'L': out += LevelName(record.level); break;
      case 'S': out += record.source; break;
      case 'M': out += record.message; break;
      default:
        out += '%';
        out += pattern[i];
    }
  }
  out += '\n';
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::FNST: return "FNST";
    case Level::FINE: return "FINE";
    case Level::DEBG: return "DEBG";
    case Level::TRAC: return "TRAC";
    case Level::INFO: return "INFO";
    case Level::WARN: return "WARN";
    case Level::EROR: return "EROR";
    case Level::CRIT: return "CRIT";
  }
  return "????";
}

void WriterAppend(std::string& out, std::string_view pattern, const Record& record) {
  AppendRecordAt(out, pattern, record, WriterLocalTime(Seconds(record)));
}

std::string FormatRecord(std::string_view pattern, const Record& record) {
  const std::time_t tt = Seconds(record);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  AppendRecordAt(out, pattern, record, tm);
  return out;
}

}  // namespace zorlin::log
