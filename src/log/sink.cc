#include "log/sink.h"

#include <time.h>

#include <chrono>
#include <vector>

#include "log/returned_records.h"

namespace zorlin::log {

namespace {

// How long a line may wait in the queue for company once the writer is busy. Under a steady
// stream the writer is woken by the queue's filling long before this; at moderate rates a longer
// wait means fewer, larger batches, and every wake-up takes a core from the serving threads.
constexpr std::chrono::milliseconds kLinger{2};

}  // namespace

Sink::Sink(Level min_level, WriteFn write, CloseFn close)
    : min_level_(min_level), write_(std::move(write)), close_(std::move(close)) {
  // The time zone is loaded once, here, before a writer thread exists: two writers formatting
  // their first lines at once would otherwise both initialise it.
  tzset();
  thread_ = std::thread([this] { Run(); });
}

void Sink::Put(std::shared_ptr<const Record> record) {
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

bool Sink::Queued() {
  std::lock_guard lock(mu_);
  return count_ > 0;
}

void Sink::Shutdown() {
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

bool Sink::Pop(std::shared_ptr<const Record>& out) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return false;
  out = std::move(ring_[head_]);
  head_ = (head_ + 1) % kQueueSize;
  --count_;
  return true;
}

// Takes everything queued at each wake-up, so a burst costs one wake-up, not one per record.
void Sink::Run() {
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

}  // namespace zorlin::log
