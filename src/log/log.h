#pragma once

// The process-wide levelled logger: a console sink and a size-rotated file sink, each with its
// own queue of records and writer thread.
//
//   log::Info("parameter values: %+v", text);   // a template and its arguments
//   log::Error(err);                            // an error value: its message
//
// The source field of a line names the calling function and line, taken at the call site. A
// template written in the source is checked against its arguments when the call is compiled.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"
#include "util/message_format.h"

namespace zorlin::log {

enum class Level { FNST, FINE, DEBG, TRAC, INFO, WARN, EROR, CRIT };

std::string_view LevelName(Level level);

struct Record {
  Level level = Level::INFO;
  std::chrono::system_clock::time_point time;
  // "connector.pollConfigTask:150". Call sites are interned for the life of the process, so a
  // record made by a log call points at its name rather than copying it.
  std::string_view source;
  std::string message;
};

// A record as the sinks' queues hand it to their writers: the message stays in the queue's
// buffer, copied there once by the call that logged it.
struct RecordView {
  Level level = Level::INFO;
  std::chrono::system_clock::time_point time;
  std::string_view source;
  std::string_view message;

  RecordView() = default;
  RecordView(Level l, std::chrono::system_clock::time_point t, std::string_view s,
             std::string_view m)
      : level(l), time(t), source(s), message(m) {}
  RecordView(const Record& r) : level(r.level), time(r.time), source(r.source), message(r.message) {}
};

// Formats a record with a pattern of %T %D %Z %z %L %S %M, in the host's local time zone, and
// ends it with one newline.
std::string FormatRecord(std::string_view pattern, const Record& record);

inline constexpr std::string_view kConsolePattern = "[%T %D %Z] [%L] (%S) %M";
inline constexpr std::string_view kFilePattern = "[%D %T %z] [%L] (%S) %M";

// A destination for formatted lines.
class Writer {
public:
  virtual ~Writer() = default;
  virtual util::Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual void Close() {}
  // The largest write taken whole; lines are joined into writes no larger than this.
  virtual std::size_t MaxWrite() const { return static_cast<std::size_t>(-1); }
};

// The file sink's writer: formats records and hands the bytes to `w`.
class IOWriterLogger {
public:
  IOWriterLogger(std::unique_ptr<Writer> w, std::string format);
  void LogWrite(const Record& record);
  // Writes the records in order with as few writes as the writer's limit allows.
  void LogWrite(std::span<const Record* const> records);
  void LogWrite(std::span<const RecordView> records);
  void Close();
  void SetFormat(std::string format);
  void SetOutput(std::unique_ptr<Writer> w);
  util::Result<std::size_t> Write(std::string_view bytes);

private:
  std::unique_ptr<Writer> w_;
  std::string format_;
  std::string joined_;  // the lines of a batch, kept between batches for its capacity
};

// Lines and bytes that IOWriterLogger (the file sink) has handed to its writer since the process
// started, for the daemon's metrics.
struct WrittenCounts {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};
WrittenCounts FileWritten();

// Receives the diagnostics that libraries print through their own logging hooks and logs each
// as "standard logger: %s" at WARN.
class StdLogWriter {
public:
  std::size_t Write(std::string_view bytes);
};

struct RotationSettings {
  std::filesystem::path file = "/var/log/zorlin/connector.log";
  std::size_t max_size = 52'428'800;
  int max_backups = 10;
  std::chrono::hours max_age = std::chrono::hours(24 * 28);
  // Names backups and ages them; empty means the system clock. Tests pass a fake.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct LogPaths {
  std::filesystem::path directory = "/var/log/zorlin";
  RotationSettings rotation;
  // Where the console sink writes; not owned, never closed.
  int console_fd = 1;
  // Closing looks at each sink's queue this often, at most ten times, before it gives up waiting.
  std::chrono::milliseconds close_poll = std::chrono::milliseconds(100);
};

// Installs the console and file sinks. Failure to make the directory or the file leaves the
// console sink alone and logs one EROR line. A file that later cannot be written (a full disk)
// loses its lines, and the console is told once, and once more when the file takes lines again.
// Called once by main; calling it again (tests)
// replaces the sinks and reopens logging after Close.
void setupLogging(bool rotate, const LogPaths& paths = {});

// Whether setupLogging installed the file sink, and with it the redirect of library diagnostics.
bool StdLoggerRedirected();

// For libraries' diagnostic hooks (curl's debug callback, libssh's log callback): one line as
// the platform's default logger would print it, "YYYY/MM/DD HH:MM:SS text\n" in local time. While
// redirected it goes through StdLogWriter; before that, to standard error.
void StdLoggerLine(std::string_view text);

// Writes out what is queued, closes every sink and empties the sink table; later calls log
// nothing. Safe to call more than once.
void Close();

// Whether some sink takes records of this level.
bool Enabled(Level level);

// Qualified name of the function at `loc` and its line: "connector.pollConfigTask:150".
std::string SourceName(const std::source_location& loc);

// The name part of SourceName from a compiler's function signature text: the scopes without the
// leading "zorlin", joined by '.'; return type, parameters, template arguments and lambdas left
// out; a function outside any scope is "main.<name>".
//   "void zorlin::connector::pollConfigTask(const Config&)" -> "connector.pollConfigTask"
std::string FunctionName(std::string_view signature);

// Queues a record of `message` on every sink that takes `level`; the message is copied.
void Emit(Level level, const std::source_location& loc, std::string_view message);

namespace detail {

// Never defined: called while a log call is compiled whose text, logged without arguments and so
// printed as written, has a verb in it that would have wanted one.
void TextWithoutArgumentsHasAVerb();

consteval void CheckPlainText(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const std::size_t at = text[i + 1] == '+' ? i + 2 : i + 1;
    if (at < text.size() && std::string_view("sdvqx").find(text[at]) != std::string_view::npos) {
      TextWithoutArgumentsHasAVerb();
    }
  }
}

template <class T>
struct IsCheckedTemplate : std::false_type {};
template <class... Args>
struct IsCheckedTemplate<util::CheckedTemplate<Args...>> : std::true_type {};

template <class T>
concept TemplateLike = std::convertible_to<const T&, std::string_view> ||
                       std::same_as<T, util::RuntimeTemplate> || IsCheckedTemplate<T>::value;

// A template written in the source, cut while the call is compiled into runs of plain text,
// each followed by the verb of the next argument or by nothing (the end, or a "%%" whose first
// '%' ends the run). Filling it then costs the copies of the runs and the arguments' texts, not a
// scan of the template per line. A template with more "%%" than there is room for is scanned at
// run time as before.
struct TemplateRun {
  std::uint16_t at = 0;
  std::uint16_t size = 0;
  char verb = 0;  // 0: no argument follows
  bool plus = false;
};

template <std::size_t N>
struct CutTemplate {
  std::array<TemplateRun, N> runs{};
  std::uint8_t count = 0;  // 0: not cut, filled at run time

  constexpr CutTemplate() = default;
  // Only for templates that passed CheckTemplate: every verb is whole and has its argument.
  consteval explicit CutTemplate(std::string_view text) {
    if (text.size() > 0xFFFF || N > 0xFF) return;
    std::size_t n = 0;
    std::size_t start = 0;
    auto run = [&](std::size_t end, char verb, bool plus) {
      if (n == N) return false;
      runs[n++] = TemplateRun{static_cast<std::uint16_t>(start),
                              static_cast<std::uint16_t>(end - start), verb, plus};
      return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      const std::size_t end = i;
      bool plus = false;
      if (text[++i] == '+') {
        plus = true;
        ++i;
      }
      if (text[i] == '%') {
        if (!run(end + 1, 0, false)) return;
      } else if (!run(end, text[i], plus)) {
        return;
      }
      start = i + 1;
    }
    if (!run(text.size(), 0, false)) return;
    count = static_cast<std::uint8_t>(n);
  }
};

}  // namespace detail

// The first argument of a log call that logs a template: the template, and the call site that
// the line's source field names. Without arguments the text is printed as written.
template <class... Args>
class LocatedTemplate {
public:
  // Room for the runs of the verbs, the text after the last one and a few "%%".
  static constexpr std::size_t kRuns = sizeof...(Args) + 4;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval LocatedTemplate(const S& text,
                            std::source_location loc = std::source_location::current())
      : text_(text), loc_(loc), cut_(Cut(text_)) {}
  LocatedTemplate(util::CheckedTemplate<Args...> tmpl,
                  std::source_location loc = std::source_location::current())
      : text_(tmpl.text()), loc_(loc) {}
  LocatedTemplate(util::RuntimeTemplate tmpl,
                  std::source_location loc = std::source_location::current())
      : text_(tmpl.text), loc_(loc) {}

  std::string_view text() const { return text_; }
  const std::source_location& location() const { return loc_; }
  // The runs, when the template was cut while the call was compiled; else count is 0.
  const detail::CutTemplate<kRuns>& cut() const { return cut_; }

private:
  static consteval detail::CutTemplate<kRuns> Cut(std::string_view text) {
    if constexpr (sizeof...(Args) == 0) {
      detail::CheckPlainText(text);
      return {};
    } else {
      (void)util::CheckedTemplate<Args...>(text);
      return detail::CutTemplate<kRuns>(text);
    }
  }

  std::string_view text_;
  std::source_location loc_;
  detail::CutTemplate<kRuns> cut_;
};

// The first argument of a log call that logs values (an error, say), and the call site.
class LocatedValue {
public:
  template <class T>
    requires(!detail::TemplateLike<T>)
  LocatedValue(const T& value, std::source_location loc = std::source_location::current())
      : value_(&value, &util::detail::PrintErased<T>), loc_(loc) {}

  void Print(std::string& out) const { value_.Print(out, 'v', false); }
  const std::source_location& location() const { return loc_; }

private:
  util::FormatArg value_;
  std::source_location loc_;
};

namespace detail {

// Decimal digits of `v`, written backwards ending at `end`.
inline char* DecimalDigits(char* end, unsigned long long v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// A value under a verb, as util::detail::PrintValue prints it; the texts and numbers that most
// log lines carry are copied here without a call.
template <class T>
void PrintArgument(std::string& out, const T& v, char verb, bool plus) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, char>) {
    if (verb == 's' || verb == 'v') {
      out += std::string_view(v);
      return;
    }
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                       !std::is_same_v<T, char>) {
    if (verb == 'd' || verb == 'v' || verb == 's') {
      char digits[24];
      char* const end = digits + sizeof digits;
      char* begin;
      if constexpr (std::is_signed_v<T>) {
        const long long s = v;
        begin = DecimalDigits(end, s < 0 ? 0 - static_cast<unsigned long long>(s)
                                         : static_cast<unsigned long long>(s));
        if (s < 0) *--begin = '-';
      } else {
        begin = DecimalDigits(end, v);
      }
      out.append(begin, end);
      return;
    }
  }
  util::detail::PrintValue(out, v, verb, plus);
}

template <class... Args>
void AppendMessage(std::string& out, const LocatedTemplate<std::type_identity_t<Args>...>& tmpl,
                   const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    out += tmpl.text();
  } else {
    const auto& cut = tmpl.cut();
    if (cut.count == 0) {
      util::detail::FillTo(out, tmpl.text(), args...);
      return;
    }
    const char* const text = tmpl.text().data();
    std::size_t r = 0;
    auto argument = [&](const auto& arg) {
      while (cut.runs[r].verb == 0) {
        out.append(text + cut.runs[r].at, cut.runs[r].size);
        ++r;
      }
      out.append(text + cut.runs[r].at, cut.runs[r].size);
      PrintArgument(out, arg, cut.runs[r].verb, cut.runs[r].plus);
      ++r;
    };
    (argument(args), ...);
    for (; r < cut.count; ++r) out.append(text + cut.runs[r].at, cut.runs[r].size);
  }
}

template <class... Rest>
void AppendMessage(std::string& out, const LocatedValue& first, const Rest&... rest) {
  first.Print(out);
  ((out += ' ', util::detail::PrintValue(out, rest, 'v', false)), ...);
}

template <class... Args>
std::string Message(const LocatedTemplate<std::type_identity_t<Args>...>& tmpl,
                    const Args&... args) {
  std::string out;
  AppendMessage<Args...>(out, tmpl, args...);
  return out;
}

template <class... Rest>
std::string Message(const LocatedValue& first, const Rest&... rest) {
  std::string out;
  AppendMessage(out, first, rest...);
  return out;
}

// The calling thread's message text, reused from call to call so that a message is made
// without allocating. A call made while the thread is already inside one (a fault while
// formatting, reported from the signal handler) gets a text of its own.
class MessageBuffer {
public:
  MessageBuffer();
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  std::string& text() { return *text_; }

private:
  std::string* text_;
  std::string own_;
};

template <class First, class... Rest>
void Log(Level level, const First& first, const Rest&... rest) {
  if (!Enabled(level)) return;
  MessageBuffer message;
  AppendMessage<Rest...>(message.text(), first, rest...);
  Emit(level, first.location(), message.text());
}

}  // namespace detail

// A call takes a template and its arguments, or values to be printed one after another.
template <class... Args>
void Info(LocatedTemplate<std::type_identity_t<Args>...> tmpl, const Args&... args) {
  detail::Log(Level::INFO, tmpl, args...);
}
template <class... Rest>
void Info(LocatedValue first, const Rest&... rest) {
  detail::Log(Level::INFO, first, rest...);
}

template <class... Args>
void Warn(LocatedTemplate<std::type_identity_t<Args>...> tmpl, const Args&... args) {
  detail::Log(Level::WARN, tmpl, args...);
}
template <class... Rest>
void Warn(LocatedValue first, const Rest&... rest) {
  detail::Log(Level::WARN, first, rest...);
}

template <class... Args>
void Error(LocatedTemplate<std::type_identity_t<Args>...> tmpl, const Args&... args) {
  detail::Log(Level::EROR, tmpl, args...);
}
template <class... Rest>
void Error(LocatedValue first, const Rest&... rest) {
  detail::Log(Level::EROR, first, rest...);
}

}  // namespace zorlin::log
