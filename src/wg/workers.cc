#include "wg/workers.h"

#include <algorithm>

namespace zorlin::wg {

Workers::Workers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Drain(std::unique_lock<std::mutex>& lock) {
  while (fn_ && next_ < n_) {
    const std::size_t begin = next_;
    const std::size_t end = std::min(n_, begin + chunk_);
    next_ = end;
    const auto* fn = fn_;
    lock.unlock();
    for (std::size_t i = begin; i < end; ++i) (*fn)(i);
    lock.lock();
    finished_ += end - begin;
    if (finished_ == n_) done_.notify_all();
  }
}

void Workers::Loop() {
  std::unique_lock lock(mu_);
  std::size_t seen = generation_;
  for (;;) {
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    Drain(lock);
  }
}

void Workers::ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (threads_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::lock_guard batch(batch_mu_);
  std::unique_lock lock(mu_);
  fn_ = &fn;
  n_ = n;
  // Pieces are claimed a few at a time: one lock round per packet cost more than the balance
  // it bought, yet every thread still gets several claims to even out the ends.
  chunk_ = std::max<std::size_t>(1, n / ((threads_.size() + 1) * 4));
  next_ = 0;
  finished_ = 0;
  ++generation_;
  start_.notify_all();
  Drain(lock);
  done_.wait(lock, [&] { return finished_ == n_; });
  fn_ = nullptr;
}

}  // namespace zorlin::wg
