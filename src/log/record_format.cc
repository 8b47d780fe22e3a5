#include "log/record_format.h"

#include <chrono>
#include <ctime>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

void AppendTwo(std::string& out, int v) {
  const char two[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  out.append(two, 2);
}

std::time_t Seconds(Clock::time_point t) {
  return Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
}

// The time field `code` at `tm`; false for a code that is not a time field.
bool AppendTimeField(std::string& out, char code, const std::tm& tm) {
  switch (code) {
    case 'T':
      AppendTwo(out, tm.tm_hour);
      out += ':';
      AppendTwo(out, tm.tm_min);
      out += ':';
      AppendTwo(out, tm.tm_sec);
      return true;
    case 'D': {
      const int year = tm.tm_year + 1900;
      if (year >= 0 && year <= 9999) {
        AppendTwo(out, year / 100);
        AppendTwo(out, year % 100);
        out += '/';
      } else {
        fmt::format_to(std::back_inserter(out), "{:04d}/", year);
      }
      AppendTwo(out, tm.tm_mon + 1);
      out += '/';
      AppendTwo(out, tm.tm_mday);
      return true;
    }
    case 'Z':
      if (tm.tm_zone != nullptr) out += tm.tm_zone;
      return true;
    case 'z': {
      const long off = tm.tm_gmtoff;
      const long abs_min = (off < 0 ? -off : off) / 60;
      out += off < 0 ? '-' : '+';
      AppendTwo(out, static_cast<int>(abs_min / 60));
      AppendTwo(out, static_cast<int>(abs_min % 60));
      return true;
    }
    default: return false;
  }
}

void AppendField(std::string& out, char code, const RecordView& record) {
  switch (code) {
    case 'L': out += LevelName(record.level); break;
    case 'S': out += record.source; break;
    case 'M': out += record.message; break;
    default: break;
  }
}

bool IsRecordField(char code) { return code == 'L' || code == 'S' || code == 'M'; }

void AppendRecordAt(std::string& out, std::string_view pattern, const RecordView& record,
                    const std::tm& tm) {
  out.reserve(out.size() + pattern.size() + record.source.size() + record.message.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char code = pattern[++i];
    if (AppendTimeField(out, code, tm)) continue;
    if (IsRecordField(code)) {
      AppendField(out, code, record);
    } else {
      out += '%';
      out += code;
    }
  }
  out += '\n';
}

// A pattern as it reads during one second: its time fields and plain text made once, in pieces
// between the fields that differ from line to line.
class SecondsPattern {
public:
  void Append(std::string& out, std::string_view pattern, const RecordView& record) {
    const std::time_t tt = Seconds(record.time);
    if (tt != second_ || pattern != pattern_) Make(pattern, tt);
    std::size_t at = 0;
    for (const Piece& piece : pieces_) {
      out.append(fixed_, at, piece.fixed);
      at += piece.fixed;
      AppendField(out, piece.field, record);
    }
  }

private:
  // `fixed` bytes of the fixed text, then a record's field (none at the end).
  struct Piece {
    std::size_t fixed;
    char field;
  };

  void Make(std::string_view pattern, std::time_t tt) {
    // Per thread, and each sink has a thread of its own made after the time zone was loaded,
    // so the zone never goes stale; the time-zone lock is taken once a second, not per line.
    std::tm tm{};
    localtime_r(&tt, &tm);
    pattern_.assign(pattern);
    second_ = tt;
    fixed_.clear();
    pieces_.clear();
    std::size_t piece_start = 0;
    auto field = [&](char code) {
      pieces_.push_back(Piece{fixed_.size() - piece_start, code});
      piece_start = fixed_.size();
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '%' || i + 1 == pattern.size()) {
        fixed_ += pattern[i];
        continue;
      }
      const char code = pattern[++i];
      if (AppendTimeField(fixed_, code, tm)) continue;
      if (IsRecordField(code)) {
        field(code);
      } else {
        fixed_ += '%';
        fixed_ += code;
      }
    }
    fixed_ += '\n';
    field('\0');
  }

  std::string pattern_;
  std::time_t second_ = -1;
  std::string fixed_;
  std::vector<Piece> pieces_;
};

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

void WriterAppend(std::string& out, std::string_view pattern, const RecordView& record) {
  thread_local SecondsPattern cache;
  cache.Append(out, pattern, record);
}

std::string FormatRecord(std::string_view pattern, const Record& record) {
  const std::time_t tt = Seconds(record.time);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  AppendRecordAt(out, pattern, record, tm);
  return out;
}

}  // namespace zorlin::log
