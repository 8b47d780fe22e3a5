#pragma once

// Records on their way back from the writer threads to the threads that made them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace zorlin::log {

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

// The process's one instance, never destroyed: records come back while the process exits.
Returned& TheReturned();

}  // namespace zorlin::log
