#include "connector/schedule.h"

#include <thread>

namespace zorlin::connector {

bool Ticker::Wait(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // No predicate but stop: the deadline itself is the event.
  cv.wait_until(lock, stop, next_, [] { return false; });
  if (stop.stop_requested()) return false;
  Take();
  return true;
}

bool ReportTrigger::TryPut() {
  {
    std::lock_guard lock(mu_);
    if (full_) return false;
    full_ = true;
  }
  cv_.notify_one();
  return true;
}

bool ReportTrigger::TakeUntil(SteadyClock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, stop, deadline, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

}  // namespace zorlin::connector
