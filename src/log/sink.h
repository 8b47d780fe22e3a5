#pragma once

// One destination of records with its queue and writer thread.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "log/log.h"

namespace zorlin::log {

// Records leave in the order they came.
class Sink {
public:
  using WriteFn = std::function<void(std::span<const Record* const>)>;
  using CloseFn = std::function<void()>;

  Sink(Level min_level, WriteFn write, CloseFn close);
  ~Sink() { Shutdown(); }

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level min_level() const { return min_level_; }

  // Blocks while the queue is full; a closed sink drops the record.
  void Put(std::shared_ptr<const Record> record);

  bool Queued();

  // Marks the sink closed, writes out what is queued and closes the destination. Callers are
  // serialised by the logger's admin lock.
  void Shutdown();

private:
  static constexpr std::size_t kQueueSize = 32;
  static constexpr std::size_t kWakeAt = kQueueSize * 3 / 4;

  bool Pop(std::shared_ptr<const Record>& out);
  void Run();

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

}  // namespace zorlin::log
