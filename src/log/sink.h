#pragma once

// One destination of records with its queue and writer thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zorlin::log {

// Records leave in the order they came. A queued record is its fields and a copy of its message
// in the queue's one buffer: queueing allocates nothing once the buffer has grown to the size
// a batch needs, and the writer takes the whole queue at once by swapping buffers with it.
class Sink {
public:
  using WriteFn = std::function<void(std::span<const RecordView>)>;
  using CloseFn = std::function<void()>;

  Sink(Level min_level, WriteFn write, CloseFn close);
  ~Sink() { Shutdown(); }

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level min_level() const { return min_level_; }

  // Queues the record unless the queue is full; false then, and nothing was queued. A closed
  // sink drops the record and says true.
  bool TryPut(const RecordView& record);

  // Blocks while the queue is full; a closed sink drops the record.
  void Put(const RecordView& record);

  bool Queued();

  // Marks the sink closed, writes out what is queued and closes the destination. Callers are
  // serialised by the logger's admin lock.
  void Shutdown();

private:
  // A queue's bound: records, and bytes of their messages (a record longer than that alone still
  // goes, into an empty queue). A queue of a few dozen records filled in microseconds under a
  // burst, and every caller then waited for the writer, a sleep and a wake-up per few lines;
  // this many keep the writers' wake-ups to one per hundreds of lines.
  static constexpr std::size_t kQueueSize = 256;
  static constexpr std::size_t kQueueBytes = 1024 * 1024;
  static constexpr std::size_t kWakeAt = kQueueSize * 3 / 4;
  // A buffer grown larger than this by a burst of long messages is given back after its batch.
  static constexpr std::size_t kKeptBytes = 256 * 1024;

  // A queued record; its message is `size` bytes at `offset` in the batch's text.
  struct Entry {
    Level level;
    std::chrono::system_clock::time_point time;
    std::string_view source;
    std::size_t offset;
    std::size_t size;
  };

  // Entries and the text their messages are in, filled by the callers and emptied by the
  // writer; the two swap theirs at each batch.
  struct Batch {
    std::vector<Entry> entries;
    std::string text;
  };

  // Under mu_.
  bool Full() const {
    return queued_.entries.size() >= kQueueSize || queued_.text.size() >= kQueueBytes;
  }
  // Under mu_, with room in the queue.
  void Append(const RecordView& record, std::unique_lock<std::mutex>& lock);
  void WriteBatch(Batch& batch, std::vector<RecordView>& views);
  void Run();

  const Level min_level_;
  const WriteFn write_;
  const CloseFn close_;

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  Batch queued_;
  bool closed_ = false;
  bool writer_idle_ = false;

  bool shut_ = false;  // under the admin lock
  std::thread thread_;
};

}  // namespace zorlin::log
