#pragma once

// One destination of records with its queue and writer thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/spin_lock.h"

namespace zorlin::log {

// Records leave in the order they came. A queued record is its fields and a copy of its message
// in the queue's one buffer: queueing allocates nothing once the buffer has grown to the size
// a batch needs, and the writer takes the whole queue at once by swapping buffers with it.
//
// The queue is guarded by a spin lock, held only while a record is copied in or the buffers are
// swapped; the mutex and its condition variables are only for sleeping and waking. A caller
// touches them only to wake the writer, once per batch, or when the queue is full.
class Sink : public std::enable_shared_from_this<Sink> {
public:
  using WriteFn = std::function<void(std::span<const RecordView>)>;
  using CloseFn = std::function<void()>;

  Sink(Level min_level, WriteFn write, CloseFn close);
  ~Sink() { Shutdown(); }

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level min_level() const { return min_level_; }

  // Queues the record unless the queue is full (kFull, and nothing was queued); a closed sink
  // drops the record and says kQueued. On kWake the caller wakes the writer with WakeWriter,
  // best after releasing any lock of its own.
  enum class Queueing { kQueued, kWake, kFull };
  Queueing Queue(const RecordView& record);
  void WakeWriter();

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

  // A queued record in the queue's buffer: its fields, then its message's bytes, then padding
  // to the next multiple of 8. One buffer and no separate table of entries keeps a log call's
  // writes to the queue in as few cache lines as the message needs.
  struct Head {
    std::chrono::system_clock::time_point time;
    std::string_view source;
    std::size_t size;
    Level level;
  };

  // The records, filled by the callers and emptied by the writer; the two swap theirs at each
  // batch.
  struct Batch {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;      // bytes of the buffer in use
    std::size_t capacity = 0;  // bytes of the buffer
    std::size_t count = 0;     // records
    std::size_t text = 0;      // bytes of their messages

    void Reserve(std::size_t more);
    void Clear() { used = count = text = 0; }
  };

  // Under lock_.
  bool Full() const { return queued_.count >= kQueueSize || queued_.text >= kQueueBytes; }
  // Under lock_, with room in the queue, which it releases; whether to wake the writer.
  bool Append(const RecordView& record);
  void Wake(std::condition_variable& cv);
  // Under mu_: whether the queue, read under lock_, satisfies `ready`.
  template <class Ready>
  bool Check(Ready ready) {
    std::lock_guard guard(lock_);
    return ready();
  }
  void WriteBatch(Batch& batch, std::vector<RecordView>& views);
  void Run();

  // What a log call reads and writes, in one cache line of its own.
  alignas(64) SpinLock lock_;
  const Level min_level_;
  bool closed_ = false;       // under lock_
  bool writer_idle_ = false;  // under lock_: the writer sleeps until woken
  Batch queued_;              // under lock_

  const WriteFn write_;
  const CloseFn close_;

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;

  bool shut_ = false;  // under the admin lock
  std::thread thread_;
};

}  // namespace zorlin::log
