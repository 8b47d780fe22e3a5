/*
 * Supplies the daemon's steady-clock TaskClock and implements the waits of Ticker and
 * ReportTrigger. Every wait goes through the clock passed in, so a test clock that moves only when
 * advanced drives sleeping, ticking and taking alike.
 */
#include "connector/schedule.h"

namespace zorlin::connector {

namespace {

class SteadyTaskClock : public TaskClock {
public:
  SteadyClock::time_point Now() override { return SteadyClock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 SteadyClock::time_point deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    // The stop-aware overload returns ready() when the wait ends: true for a value, false for a
    // timeout or stop.
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

void TaskClock::SleepUntil(SteadyClock::time_point deadline, std::stop_token stop) {
  // This mutex and condition variable are local and never notified, so only the deadline or a stop
  // ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // No predicate but stop: the deadline itself is the event.
  (void)WaitUntil(lock, cv, deadline, stop, [] { return false; });
}

TaskClock& SystemTaskClock() {
  static SteadyTaskClock clock;
  return clock;
}

bool Ticker::Wait(TaskClock& clock, std::stop_token stop) {
  clock.SleepUntil(next_, stop);
  // A stop that ends the sleep early leaves the pending tick untaken.
  if (stop.stop_requested()) return false;
  Take(clock.Now());
  return true;
}

bool ReportTrigger::TryPut() {
  {
    std::lock_guard lock(mu_);
    // A value already waiting absorbs this put, so many puts before a take collapse into one.
    if (full_) return false;
    full_ = true;
  }
  cv_.notify_one();
  return true;
}

bool ReportTrigger::TakeUntil(SteadyClock::time_point deadline, std::stop_token stop,
                              TaskClock& clock) {
  std::unique_lock lock(mu_);
  if (!clock.WaitUntil(lock, cv_, deadline, stop, [this] { return full_; })) return false;
  // Cleared under the lock the wait returned with, so each put is taken by exactly one waiter.
  full_ = false;
  return true;
}

}  // namespace zorlin::connector
