#include "log/sink.h"

#include <time.h>

#include <chrono>
#include <utility>

namespace zorlin::log {

namespace {

// How long a line may wait in the queue for company once the writer is busy. Under a steady
// stream the writer is woken by the queue's filling long before this; at moderate rates a longer
// wait means fewer, larger batches, and every wake-up takes a core from the serving threads.
constexpr std::chrono::milliseconds kLinger{2};

}  // namespace

Sink::Sink(Level min_level, WriteFn write, CloseFn close)
    : min_level_(min_level), write_(std::move(write)), close_(std::move(close)) {
  queued_.entries.reserve(kQueueSize);
  // The time zone is loaded once, here, before a writer thread exists: two writers formatting
  // their first lines at once would otherwise both initialise it.
  tzset();
  thread_ = std::thread([this] { Run(); });
}

void Sink::Append(const RecordView& record, std::unique_lock<std::mutex>& lock) {
  const std::size_t offset = queued_.text.size();
  queued_.text.append(record.message);
  queued_.entries.push_back(
      Entry{record.level, record.time, record.source, offset, record.message.size()});
  const std::size_t count = queued_.entries.size();
  // An idle writer is woken by the first record. A writer that has just written lingers for
  // more and is woken only when a good part of the queue is used: a futex wake costs more
  // than queueing the record did, and a steady stream then costs one wake per batch.
  const bool wake = writer_idle_ ? count == 1 : count == kWakeAt || Full();
  lock.unlock();
  if (wake) not_empty_.notify_one();
}

bool Sink::TryPut(const RecordView& record) {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  if (Full()) return false;
  Append(record, lock);
  return true;
}

void Sink::Put(const RecordView& record) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [this] { return !Full() || closed_; });
  if (closed_) return;
  Append(record, lock);
}

bool Sink::Queued() {
  std::lock_guard lock(mu_);
  return !queued_.entries.empty();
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
    Batch batch;
    {
      std::lock_guard lock(mu_);
      std::swap(batch, queued_);
    }
    std::vector<RecordView> views;
    WriteBatch(batch, views);
  } else if (thread_.joinable()) {
    thread_.join();
  }
  if (close_) close_();
}

void Sink::WriteBatch(Batch& batch, std::vector<RecordView>& views) {
  views.clear();
  for (const Entry& e : batch.entries) {
    views.emplace_back(e.level, e.time, e.source,
                       std::string_view(batch.text).substr(e.offset, e.size));
  }
  if (!views.empty()) write_(views);
  batch.entries.clear();
  batch.text.clear();
  if (batch.text.capacity() > kKeptBytes) std::string().swap(batch.text);
}

// Takes everything queued at each wake-up, so a burst costs one wake-up, not one per record.
void Sink::Run() {
  Batch batch;
  batch.entries.reserve(kQueueSize);
  std::vector<RecordView> views;
  views.reserve(kQueueSize);
  std::unique_lock lock(mu_);
  for (;;) {
    writer_idle_ = true;
    not_empty_.wait(lock, [this] { return !queued_.entries.empty() || closed_; });
    writer_idle_ = false;
    while (!queued_.entries.empty()) {
      const bool was_full = Full();
      std::swap(batch, queued_);
      lock.unlock();
      if (was_full) not_full_.notify_all();
      WriteBatch(batch, views);
      lock.lock();
      if (closed_) continue;
      // Records come in bursts (a DNS query logs three); a short wait gathers the rest.
      not_empty_.wait_for(lock, kLinger,
                          [this] { return queued_.entries.size() >= kWakeAt || Full() || closed_; });
    }
    if (closed_) return;
  }
}

}  // namespace zorlin::log
