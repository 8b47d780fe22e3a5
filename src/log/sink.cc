#include "log/sink.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace zorlin::log {

namespace {

// How long a line may wait in the queue for company once the writer is busy. Under a steady
// stream the writer is woken by the queue's filling long before this; at moderate rates a longer
// wait means fewer, larger batches, and every wake-up takes a core from the serving threads.
constexpr std::chrono::milliseconds kLinger{2};

// What a queue's buffer starts with: a batch of short lines fits without growing it.
constexpr std::size_t kFirstBytes = 32 * 1024;

constexpr std::size_t Padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

Sink::Sink(Level min_level, WriteFn write, CloseFn close)
    : min_level_(min_level), write_(std::move(write)), close_(std::move(close)) {
  queued_.Reserve(kFirstBytes);
  // The time zone is loaded once, here, before a writer thread exists: two writers formatting
  // their first lines at once would otherwise both initialise it.
  tzset();
  thread_ = std::thread([this] { Run(); });
}

void Sink::Batch::Reserve(std::size_t more) {
  if (capacity - used >= more) return;
  const std::size_t grown = std::max({capacity * 2, used + more, kFirstBytes});
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (used > 0) std::memcpy(bigger.get(), data.get(), used);
  data = std::move(bigger);
  capacity = grown;
}

bool Sink::Append(const RecordView& record) {
  const std::size_t size = record.message.size();
  const std::size_t need = sizeof(Head) + Padded(size);
  if (queued_.capacity - queued_.used < need) queued_.Reserve(need);
  char* const at = queued_.data.get() + queued_.used;
  const Head head{record.time, record.source, size, record.level};
  std::memcpy(at, &head, sizeof head);
  std::memcpy(at + sizeof head, record.message.data(), size);
  queued_.used += need;
  queued_.text += size;
  ++queued_.count;
  // An idle writer is woken by the first record. A writer that has just written lingers for
  // more and is woken only when a good part of the queue is used: a futex wake costs more
  // than queueing the record did, and a steady stream then costs one wake per batch.
  bool wake = queued_.count == kWakeAt || Full();
  if (writer_idle_) {
    writer_idle_ = false;
    wake = true;
  }
  lock_.unlock();
  return wake;
}

// The sleeper tests its condition under mu_ and waits releasing it, so once mu_ has been taken
// here it is either waiting, and is woken, or has yet to look, and sees what was queued.
void Sink::Wake(std::condition_variable& cv) {
  { std::lock_guard guard(mu_); }
  cv.notify_all();
}

Sink::Queueing Sink::Queue(const RecordView& record) {
  lock_.lock();
  if (closed_) {
    lock_.unlock();
    return Queueing::kQueued;
  }
  if (Full()) {
    lock_.unlock();
    return Queueing::kFull;
  }
  return Append(record) ? Queueing::kWake : Queueing::kQueued;
}

void Sink::WakeWriter() { Wake(not_empty_); }

void Sink::Put(const RecordView& record) {
  for (;;) {
    lock_.lock();
    if (closed_) {
      lock_.unlock();
      return;
    }
    if (!Full()) {
      if (Append(record)) WakeWriter();
      return;
    }
    lock_.unlock();
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return Check([this] { return !Full() || closed_; }); });
  }
}

bool Sink::Queued() {
  std::lock_guard guard(lock_);
  return queued_.count > 0;
}

void Sink::Shutdown() {
  if (shut_) return;
  shut_ = true;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  Wake(not_empty_);
  Wake(not_full_);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The writer itself is crashing: it cannot wait for itself, so it drains here.
    thread_.detach();
    Batch batch;
    {
      std::lock_guard guard(lock_);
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
  const char* const data = batch.data.get();
  for (std::size_t at = 0; at < batch.used;) {
    Head head;
    std::memcpy(&head, data + at, sizeof head);
    views.emplace_back(head.level, head.time, head.source,
                       std::string_view(data + at + sizeof head, head.size));
    at += sizeof head + Padded(head.size);
  }
  if (!views.empty()) write_(views);
  batch.Clear();
  if (batch.capacity > kKeptBytes) batch = Batch();
}

// Takes everything queued at each wake-up, so a burst costs one wake-up, not one per record.
void Sink::Run() {
  Batch batch;
  batch.Reserve(kFirstBytes);
  std::vector<RecordView> views;
  views.reserve(kQueueSize);
  std::unique_lock lock(mu_);
  for (;;) {
    not_empty_.wait(lock, [this] {
      return Check([this] {
        writer_idle_ = queued_.count == 0 && !closed_;
        return !writer_idle_;
      });
    });
    for (;;) {
      bool was_full = false;
      {
        std::lock_guard guard(lock_);
        if (queued_.count == 0) break;
        was_full = Full();
        std::swap(batch, queued_);
      }
      if (was_full) not_full_.notify_all();
      lock.unlock();
      WriteBatch(batch, views);
      lock.lock();
      // Records come in bursts (a DNS query logs three); a short wait gathers the rest.
      not_empty_.wait_for(lock, kLinger, [this] {
        return Check(
            [this] { return queued_.count >= kWakeAt || Full() || closed_; });
      });
    }
    if (Check([this] { return closed_; })) return;
  }
}

}  // namespace zorlin::log
