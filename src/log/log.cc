#include "log/log.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/fs.h"
#include "log/internal.h"
#include "log/rotate.h"

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kQueueSize = 32;
constexpr std::size_t kWakeAt = kQueueSize * 3 / 4;
// How long a line may wait in the queue for company once the writer is busy. Under a steady
// stream the writer is woken by the queue's filling long before this; at moderate rates a longer
// wait means fewer, larger batches, and every wake-up takes a core from the serving threads.
constexpr std::chrono::milliseconds kLinger{2};
constexpr std::size_t kJoinedWrite = 64 * 1024;
constexpr int kClosePolls = 10;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kColourReset = "\033[0m";

// Sentinels of the lowest accepted level: before any sink exists the default console sink is
// still to be made; after Close nothing is accepted.
constexpr int kFresh = -1;
constexpr int kNoSink = static_cast<int>(Level::CRIT) + 1;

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

void WriterAppend(std::string& out, std::string_view pattern, const Record& record);

// Formats the records' lines straight into writes of at most `limit` bytes, whole lines only; a
// line longer than that goes alone.
template <class AppendLine, class Write>
void WriteJoined(std::span<const Record* const> records, std::size_t limit, AppendLine append,
                 Write write) {
  std::string out;
  out.reserve(std::min<std::size_t>(limit, 16 * 1024));
  for (const Record* record : records) {
    const std::size_t start = out.size();
    append(out, *record);
    if (out.size() > limit && start > 0) {
      write(std::string_view(out).substr(0, start));
      out.erase(0, start);
    }
  }
  if (!out.empty()) write(out);
}

// Written records go back to the threads that log, which release them in a later log call. A
// record and its message are allocated by the logging thread, and freeing them there keeps the
// memory in that thread's allocator caches. Freed on the writer threads, every record went back
// through the allocator's shared arena, under a lock that the logging thread needed for its next
// record: a fifth of the logging's cost under a stream of DNS queries.
class Returned {
public:
  void Give(std::vector<std::shared_ptr<const Record>>& batch) {
    std::lock_guard lock(mu_);
    for (auto& r : batch) records_.push_back(std::move(r));
    count_.store(records_.size(), std::memory_order_relaxed);
    batch.clear();
  }

  // Most calls only read a counter; every so often one takes the whole lot.
  void TakeBack(std::size_t at_least = kTakeAt) {
    if (count_.load(std::memory_order_relaxed) < at_least) return;
    std::vector<std::shared_ptr<const Record>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(records_);
      records_.reserve(taken.capacity());
      count_.store(0, std::memory_order_relaxed);
    }
  }

private:
  static constexpr std::size_t kTakeAt = 32;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Record>> records_;
  std::atomic<std::size_t> count_{0};
};

Returned& TheReturned() {
  static Returned* const returned = new Returned;
  return *returned;
}

// One destination with its queue and writer thread. Records leave in the order they came.
class Sink {
public:
  using WriteFn = std::function<void(std::span<const Record* const>)>;
  using CloseFn = std::function<void()>;

  Sink(Level min_level, WriteFn write, CloseFn close)
      : min_level_(min_level), write_(std::move(write)), close_(std::move(close)) {
    // The time zone is loaded once, here, before a writer thread exists: two writers formatting
    // their first lines at once would otherwise both initialise it.
    tzset();
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() { Shutdown(); }

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level min_level() const { return min_level_; }

  // Blocks while the queue is full; a closed sink drops the record.
  void Put(std::shared_ptr<const Record> record) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return count_ < kQueueSize || closed_; });
    if (closed_) return;
    ring_[(head_ + count_) % kQueueSize] = std::move(record);
    ++count_;
    // An idle writer is woken by the first record. A writer that has just written lingers for
    // more and is woken only when a good part of the queue is used: a futex wake costs more
    // than formatting the record did, and a steady stream then costs one wake per batch.
    const bool wake = writer_idle_ ? count_ == 1 : count_ == kWakeAt;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  bool Queued() {
    std::lock_guard lock(mu_);
    return count_ > 0;
  }

  // Marks the sink closed, writes out what is queued and closes the destination. Callers are
  // serialised by the logger's admin lock.
  void Shutdown() {
    if (shut_) return;
    shut_ = true;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The writer itself is crashing: it cannot wait for itself, so it drains here.
      thread_.detach();
      std::shared_ptr<const Record> record;
      while (Pop(record)) {
        const Record* one = record.get();
        write_(std::span<const Record* const>(&one, 1));
      }
    } else if (thread_.joinable()) {
      thread_.join();
    }
    if (close_) close_();
  }

private:
  bool Pop(std::shared_ptr<const Record>& out) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    out = std::move(ring_[head_]);
    head_ = (head_ + 1) % kQueueSize;
    --count_;
    return true;
  }

  // Takes everything queued at each wake-up, so a burst costs one wake-up, not one per record.
  void Run() {
    std::vector<std::shared_ptr<const Record>> batch;
    std::vector<const Record*> records;
    batch.reserve(kQueueSize);
    records.reserve(kQueueSize);
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      not_empty_.wait(lock, [this] { return count_ > 0 || closed_; });
      writer_idle_ = false;
      while (count_ > 0) {
        const bool was_full = count_ == kQueueSize;
        while (count_ > 0) {
          batch.push_back(std::move(ring_[head_]));
          head_ = (head_ + 1) % kQueueSize;
          --count_;
        }
        lock.unlock();
        if (was_full) not_full_.notify_all();
        for (const auto& record : batch) records.push_back(record.get());
        write_(records);
        records.clear();
        TheReturned().Give(batch);
        lock.lock();
        if (closed_) continue;
        // Records come in bursts (a DNS query logs three); a short wait gathers the rest.
        not_empty_.wait_for(lock, kLinger, [this] { return count_ >= kWakeAt || closed_; });
      }
      if (closed_) return;
    }
  }

  const Level min_level_;
  const WriteFn write_;
  const CloseFn close_;

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // Shared between the sinks: a record is made once and written by each.
  std::array<std::shared_ptr<const Record>, kQueueSize> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool writer_idle_ = false;

  bool shut_ = false;  // under the admin lock
  std::thread thread_;
};

struct Logger {
  // Set-up and closing; timed so that a crashing thread cannot wait forever behind itself.
  std::timed_mutex admin_mu;
  std::chrono::milliseconds close_poll{100};  // under admin_mu

  std::mutex table_mu;
  std::map<std::string, std::shared_ptr<Sink>> sinks;  // under table_mu
};

// Never destroyed: threads and the crash handler may log while the process exits.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

std::atomic<int> g_min_level{kFresh};
std::atomic<bool> g_redirected{false};

void RecomputeMinLevel(const Logger& logger) {
  int min = kNoSink;
  for (const auto& [name, sink] : logger.sinks) {
    min = std::min(min, static_cast<int>(sink->min_level()));
  }
  g_min_level.store(min, std::memory_order_release);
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

std::shared_ptr<Sink> ConsoleSink(int fd) {
  // Only the sink's writer touches it, or the crashing thread once that writer is detached.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<Sink>(Level::INFO, [fd, gone](std::span<const Record* const> records) {
    if (gone->load(std::memory_order_relaxed)) return;
    // Lines leave in writes of at most PIPE_BUF bytes. A pipe takes such a write whole, so a
    // line never interleaves with another writer's, and a slow reader is waited for no longer
    // than for a line or two; a steady stream costs a write per handful of lines, not per line.
    WriteJoined(
        records, PIPE_BUF,
        [](std::string& out, const Record& record) {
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

// Enters `sink` under `name` and returns the sink it replaces, to be shut down by the caller
// outside the table lock.
std::shared_ptr<Sink> ReplaceSink(Logger& logger, const std::string& name,
                                  std::shared_ptr<Sink> sink) {
  std::lock_guard lock(logger.table_mu);
  std::shared_ptr<Sink> old;
  auto it = logger.sinks.find(name);
  if (it != logger.sinks.end()) {
    old = std::move(it->second);
    logger.sinks.erase(it);
  }
  if (sink) logger.sinks.emplace(name, std::move(sink));
  RecomputeMinLevel(logger);
  return old;
}

void InstallDefaultSink() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.table_mu);
  if (g_min_level.load(std::memory_order_acquire) != kFresh) return;
  logger.sinks.emplace("stdout", ConsoleSink(STDOUT_FILENO));
  RecomputeMinLevel(logger);
}

void CloseLocked(Logger& logger) {
  std::vector<std::pair<std::string, std::shared_ptr<Sink>>> sinks;
  {
    std::lock_guard lock(logger.table_mu);
    sinks.assign(logger.sinks.begin(), logger.sinks.end());
    if (sinks.empty()) g_min_level.store(kNoSink, std::memory_order_release);
  }
  for (auto& [name, sink] : sinks) {
    // Looks before each pause: an empty queue, the usual case, costs no wait at all.
    for (int i = 0; i < kClosePolls && sink->Queued(); ++i) {
      std::this_thread::sleep_for(logger.close_poll);
    }
    sink->Shutdown();
    std::lock_guard lock(logger.table_mu);
    auto it = logger.sinks.find(name);
    if (it != logger.sinks.end() && it->second == sink) logger.sinks.erase(it);
    RecomputeMinLevel(logger);
  }
  TheReturned().TakeBack(0);
}

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Splits "a::b<c::d>::e" at the top-level "::".
std::vector<std::string_view> SplitScopes(std::string_view name) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (c == ':' && depth == 0 && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "void zorlin::connector::pollConfigTask(const Config&)" -> "connector.pollConfigTask".
std::string QualifiedFunction(std::string_view f) {
  if (const auto p = f.find(" [with "); p != std::string_view::npos) f = f.substr(0, p);
  // A lambda reports as its enclosing function.
  if (const auto p = f.find("::<lambda"); p != std::string_view::npos) f = f.substr(0, p);
  if (const auto close = f.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (f[i] == ')') {
        ++depth;
      } else if (f[i] == '(' && --depth == 0) {
        f = f.substr(0, i);
        break;
      }
    }
  }

  // Operator names carry spaces and angle brackets of their own; keep them whole.
  std::string_view op;
  for (std::size_t p = f.find("operator"); p != std::string_view::npos;
       p = f.find("operator", p + 1)) {
    const bool starts = p == 0 || f[p - 1] == ':' || f[p - 1] == ' ';
    const bool ends = p + 8 == f.size() || !IsIdentChar(f[p + 8]);
    if (starts && ends) {
      op = f.substr(p);
      f = f.substr(0, p);
      f = f.ends_with("::") ? f.substr(0, f.size() - 2) : std::string_view();
      break;
    }
  }

  // Drop the return type and specifiers in front: the last blank outside brackets.
  int depth = 0;
  for (std::size_t i = f.size(); i-- > 0;) {
    const char c = f[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if (c == '<' || c == '(') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      f = f.substr(i + 1);
      break;
    }
  }

  std::vector<std::string_view> scopes;
  if (!f.empty()) {
    for (std::string_view part : SplitScopes(f)) {
      if (const auto p = part.find_first_of("<("); p != std::string_view::npos) {
        part = part.substr(0, p);
      }
      if (part.empty() || part == "{anonymous}" || part == "(anonymous namespace)") continue;
      scopes.push_back(part);
    }
  }
  if (!op.empty()) scopes.push_back(op);
  if (scopes.empty()) return "unknown";
  if (scopes.size() > 2 && scopes.front() == "zorlin") scopes.erase(scopes.begin());
  std::string out = scopes.size() == 1 ? "main." : "";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += '.';
    out += scopes[i];
  }
  return out;
}

// Call sites are few and their names never change, so each is parsed once and kept for the life
// of the process: records point at the kept name. The lock-free table serves the common case;
// a call site whose probe window is taken goes to a locked overflow map.
class SourceCache {
public:
  std::string_view Find(const std::source_location& loc) {
    const auto key = reinterpret_cast<std::uintptr_t>(loc.function_name());
    const std::size_t start = (key >> 4) ^ (loc.line() * 2654435761u);
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
      auto& slot = slots_[(start + probe) % kSlots];
      Entry* entry = slot.load(std::memory_order_acquire);
      if (entry == nullptr) {
        auto* fresh = new Entry{loc.function_name(), loc.line(), SourceName(loc)};
        if (slot.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) {
          return fresh->name;
        }
        delete fresh;  // lost the race; `entry` now holds the winner
      }
      if (entry->function == loc.function_name() && entry->line == loc.line()) {
        return entry->name;
      }
    }
    std::lock_guard lock(overflow_mu_);
    auto [it, fresh] = overflow_.try_emplace({loc.function_name(), loc.line()});
    if (fresh) it->second = SourceName(loc);
    return it->second;
  }

private:
  struct Entry {
    const char* function;
    std::uint_least32_t line;
    std::string name;
  };
  static constexpr std::size_t kSlots = 2048;
  static constexpr std::size_t kProbes = 8;
  std::array<std::atomic<Entry*>, kSlots> slots_{};
  std::mutex overflow_mu_;
  std::map<std::pair<const char*, std::uint_least32_t>, std::string> overflow_;
};

SourceCache& TheSourceCache() {
  static SourceCache* const cache = new SourceCache;
  return *cache;
}

std::string LocalStamp(Clock::time_point t) {
  const std::time_t tt = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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

namespace {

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
                    const std::tm& tm);

void WriterAppend(std::string& out, std::string_view pattern, const Record& record) {
  AppendRecordAt(out, pattern, record, WriterLocalTime(Seconds(record)));
}

}  // namespace

std::string FormatRecord(std::string_view pattern, const Record& record) {
  const std::time_t tt = Seconds(record);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out;
  AppendRecordAt(out, pattern, record, tm);
  return out;
}

namespace {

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

std::string FunctionName(std::string_view signature) { return QualifiedFunction(signature); }

std::string SourceName(const std::source_location& loc) {
  return fmt::format("{}:{}", QualifiedFunction(loc.function_name()), loc.line());
}

bool Enabled(Level level) {
  int min = g_min_level.load(std::memory_order_acquire);
  if (min == kFresh) {
    InstallDefaultSink();
    min = g_min_level.load(std::memory_order_acquire);
  }
  return static_cast<int>(level) >= min;
}

void Emit(Level level, const std::source_location& loc, std::string message) {
  TheReturned().TakeBack();
  auto record = std::make_shared<Record>();
  record->level = level;
  record->time = Clock::now();
  record->source = TheSourceCache().Find(loc);
  record->message = std::move(message);

  // The table holds two sinks; a few more would only mean a reference more each.
  std::array<std::shared_ptr<Sink>, 4> targets;
  std::size_t n = 0;
  {
    Logger& logger = TheLogger();
    std::lock_guard lock(logger.table_mu);
    for (const auto& [name, sink] : logger.sinks) {
      if (level >= sink->min_level() && n < targets.size()) targets[n++] = sink;
    }
  }
  // Made once and shared: each sink formats it its own way.
  std::shared_ptr<const Record> shared = std::move(record);
  for (std::size_t i = 0; i < n; ++i) targets[i]->Put(shared);
}

void Close() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.admin_mu);
  CloseLocked(logger);
}

void internal::CloseForCrash(std::chrono::milliseconds lock_timeout) {
  Logger& logger = TheLogger();
  std::unique_lock lock(logger.admin_mu, std::defer_lock);
  if (!lock.try_lock_for(lock_timeout)) return;
  CloseLocked(logger);
}

void setupLogging(bool rotate, const LogPaths& paths) {
  Logger& logger = TheLogger();
  std::lock_guard admin(logger.admin_mu);
  logger.close_poll = paths.close_poll;
  g_redirected.store(false);

  // A repeated set-up starts from the console alone, as a failed one leaves it.
  if (auto old = ReplaceSink(logger, "file", nullptr)) old->Shutdown();
  if (auto old = ReplaceSink(logger, "stdout", ConsoleSink(paths.console_fd))) old->Shutdown();

  if (auto st = fs::MakeDirs(paths.directory, kDirMode); !st) {
    Error("failed to create logging directory %s: %s", paths.directory.string(),
          st.error().message());
    return;
  }

  const auto& file = paths.rotation.file;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    Error(fs::PathError("open", file, errno), ": error in opening log file: ", file.string());
    return;
  }
  ::close(fd);

  auto writer = std::make_unique<RotatingFileWriter>(paths.rotation);
  if (rotate) (void)writer->Rotate();

  auto io = std::make_shared<IOWriterLogger>(std::move(writer), std::string(kFilePattern));
  auto sink = std::make_shared<Sink>(
      Level::INFO, [io](std::span<const Record* const> records) { io->LogWrite(records); },
      [io] { io->Close(); });
  if (auto old = ReplaceSink(logger, "file", std::move(sink))) old->Shutdown();

  g_redirected.store(true);
}

IOWriterLogger::IOWriterLogger(std::unique_ptr<Writer> w, std::string format)
    : w_(std::move(w)), format_(std::move(format)) {}

void IOWriterLogger::LogWrite(const Record& record) {
  if (w_) (void)w_->Write(FormatRecord(format_, record));
}

void IOWriterLogger::LogWrite(std::span<const Record* const> records) {
  if (!w_) return;
  // Joined writes stay well below the file's size limit, so rotation still happens between
  // whole lines and a line refused for its size is refused alone.
  const std::size_t limit = std::min<std::size_t>(kJoinedWrite, w_->MaxWrite());
  WriteJoined(
      records, limit,
      [this](std::string& out, const Record& record) { WriterAppend(out, format_, record); },
      [this](std::string_view bytes) { (void)w_->Write(bytes); });
}

void IOWriterLogger::Close() {
  if (w_) w_->Close();
}

void IOWriterLogger::SetFormat(std::string format) { format_ = std::move(format); }

void IOWriterLogger::SetOutput(std::unique_ptr<Writer> w) { w_ = std::move(w); }

util::Result<std::size_t> IOWriterLogger::Write(std::string_view bytes) {
  if (!w_) return util::Fail("no writer");
  return w_->Write(bytes);
}

std::size_t StdLogWriter::Write(std::string_view bytes) {
  Warn("standard logger: %s", bytes);
  return bytes.size();
}

bool StdLoggerRedirected() { return g_redirected.load(); }

void StdLoggerLine(std::string_view text) {
  std::string line = LocalStamp(Clock::now());
  line += text;
  if (!line.ends_with('\n')) line += '\n';
  if (StdLoggerRedirected()) {
    StdLogWriter{}.Write(line);
  } else {
    (void)fs::WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace zorlin::log
