#include "log/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log/call_site.h"
#include "log/console_sink.h"
#include "log/fs.h"
#include "log/internal.h"
#include "log/rotate.h"
#include "log/sink.h"
#include "log/spin_lock.h"
#include "log/watched_writer.h"

namespace zorlin::log {

namespace {

using Clock = std::chrono::system_clock;

constexpr int kClosePolls = 10;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Sentinels of the lowest accepted level: before any sink exists the default console sink is
// still to be made; after Close nothing is accepted.
constexpr int kFresh = -1;
constexpr int kNoSink = static_cast<int>(Level::CRIT) + 1;

struct Logger {
  // Set-up and closing; timed so that a crashing thread cannot wait forever behind itself.
  std::timed_mutex admin_mu;
  std::chrono::milliseconds close_poll{100};  // under admin_mu

  std::map<std::string, std::shared_ptr<Sink>> sinks;  // under g_call.table_lock
};

// Never destroyed: threads and the crash handler may log while the process exits.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

// What every log call reads, in one cache line: the lowest accepted level, and the sinks in the
// table's order, walked without the map's nodes under a lock held only while the record is copied
// into their queues. Set-up and closing hold the lock only to change the table.
struct alignas(64) CallPath {
  std::atomic<int> min_level{kFresh};
  SpinLock table_lock;
  std::size_t count = 0;           // under table_lock
  std::array<Sink*, 4> sinks = {};  // under table_lock; owned by Logger::sinks
};

constinit CallPath g_call;

std::atomic<bool> g_redirected{false};

// Under the table lock, after each change of the table. The table holds the console and the
// file sink; the call path has room for a few more.
void RecomputeMinLevel(const Logger& logger) {
  int min = kNoSink;
  std::size_t n = 0;
  for (const auto& [name, sink] : logger.sinks) {
    min = std::min(min, static_cast<int>(sink->min_level()));
    if (n < g_call.sinks.size()) g_call.sinks[n++] = sink.get();
  }
  g_call.count = n;
  g_call.min_level.store(min, std::memory_order_release);
}

// Enters `sink` under `name` and returns the sink it replaces, to be shut down by the caller
// outside the table lock.
std::shared_ptr<Sink> ReplaceSink(Logger& logger, const std::string& name,
                                  std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_call.table_lock);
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
  std::lock_guard lock(g_call.table_lock);
  if (g_call.min_level.load(std::memory_order_acquire) != kFresh) return;
  logger.sinks.emplace("stdout", ConsoleSink(STDOUT_FILENO));
  RecomputeMinLevel(logger);
}

// For the file sink's writer, whose own queue it must never wait on: a record for the console
// alone.
void ToConsole(const Record& record) {
  std::shared_ptr<Sink> console;
  Sink::Queueing queueing;
  {
    Logger& logger = TheLogger();
    std::lock_guard lock(g_call.table_lock);
    auto it = logger.sinks.find("stdout");
    if (it == logger.sinks.end() || record.level < it->second->min_level()) return;
    queueing = it->second->Queue(record);
    if (queueing == Sink::Queueing::kQueued) return;
    console = it->second;
  }
  if (queueing == Sink::Queueing::kWake) {
    console->WakeWriter();
  } else {
    console->Put(record);
  }
}

void CloseLocked(Logger& logger) {
  std::vector<std::pair<std::string, std::shared_ptr<Sink>>> sinks;
  {
    std::lock_guard lock(g_call.table_lock);
    sinks.assign(logger.sinks.begin(), logger.sinks.end());
    if (sinks.empty()) g_call.min_level.store(kNoSink, std::memory_order_release);
  }
  for (auto& [name, sink] : sinks) {
    // Looks before each pause: an empty queue, the usual case, costs no wait at all.
    for (int i = 0; i < kClosePolls && sink->Queued(); ++i) {
      std::this_thread::sleep_for(logger.close_poll);
    }
    sink->Shutdown();
    std::lock_guard lock(g_call.table_lock);
    auto it = logger.sinks.find(name);
    if (it != logger.sinks.end() && it->second == sink) logger.sinks.erase(it);
    RecomputeMinLevel(logger);
  }
}

// The calling thread's message text. Its destructor marks it gone, so that a log call made while
// the thread's other objects are destroyed still has a text to fill.
struct ThreadMessage {
  std::string text;
  bool busy = false;
  ~ThreadMessage();
};

// Plain thread-local words that a log call reads without the guard of an object with a
// destructor; the text itself is made at the thread's first log call.
thread_local constinit ThreadMessage* t_message = nullptr;
thread_local constinit bool t_message_gone = false;

ThreadMessage* MakeThreadMessage() {
  thread_local ThreadMessage message;
  return &message;
}

ThreadMessage::~ThreadMessage() {
  t_message = nullptr;
  t_message_gone = true;
}

// What a burst of long messages grew the thread's text to is given back after it.
constexpr std::size_t kKeptMessage = 64 * 1024;

}  // namespace

bool Enabled(Level level) {
  int min = g_call.min_level.load(std::memory_order_acquire);
  if (min == kFresh) {
    InstallDefaultSink();
    min = g_call.min_level.load(std::memory_order_acquire);
  }
  return static_cast<int>(level) >= min;
}

detail::MessageBuffer::MessageBuffer() : text_(&own_) {
  ThreadMessage* message = t_message;
  if (message == nullptr) {
    if (t_message_gone) return;
    message = t_message = MakeThreadMessage();
  }
  if (message->busy) return;
  message->busy = true;
  message->text.clear();
  text_ = &message->text;
}

detail::MessageBuffer::~MessageBuffer() {
  if (text_ == &own_) return;
  ThreadMessage* const message = t_message;
  if (message->text.capacity() > kKeptMessage) std::string().swap(message->text);
  message->busy = false;
}

void Emit(Level level, const std::source_location& loc, std::string_view message) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto time = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  const RecordView record(level, time, InternedSourceName(loc), message);
  // Each sink copies the message into its queue under the table lock, which keeps the sink
  // alive meanwhile without a reference count. Waking a writer and waiting for a full queue
  // happen outside the lock, so that the file writer, which may put a line on the console, never
  // waits behind a caller, nor a caller behind a sleeping writer's mutex; a reference keeps such
  // a sink alive until then.
  struct Later {
    std::shared_ptr<Sink> sink;
    bool full;
  };
  std::array<Later, 4> later;
  std::size_t n_later = 0;
  {
    std::lock_guard lock(g_call.table_lock);
    for (std::size_t i = 0; i < g_call.count; ++i) {
      Sink* const sink = g_call.sinks[i];
      if (level < sink->min_level()) continue;
      const Sink::Queueing q = sink->Queue(record);
      if (q != Sink::Queueing::kQueued) {
        later[n_later++] = Later{sink->shared_from_this(), q == Sink::Queueing::kFull};
      }
    }
  }
  for (std::size_t i = 0; i < n_later; ++i) {
    if (later[i].full) {
      later[i].sink->Put(record);
    } else {
      later[i].sink->WakeWriter();
    }
  }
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

  auto watched = std::make_unique<WatchedWriter>(std::move(writer), ToConsole, paths.rotation.now);
  auto io = std::make_shared<IOWriterLogger>(std::move(watched), std::string(kFilePattern));
  auto sink = std::make_shared<Sink>(
      Level::INFO, [io](std::span<const RecordView> records) { io->LogWrite(records); },
      [io] { io->Close(); });
  if (auto old = ReplaceSink(logger, "file", std::move(sink))) old->Shutdown();

  g_redirected.store(true);
}

bool StdLoggerRedirected() { return g_redirected.load(); }

}  // namespace zorlin::log
