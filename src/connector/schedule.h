#pragma once

// Timing primitives of the periodic tasks: a ticker with a fixed rhythm that holds at most one
// missed tick, and the one-slot report trigger whose writer never waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zorlin::connector {

using SteadyClock = std::chrono::steady_clock;

class Ticker {
public:
  explicit Ticker(SteadyClock::duration period, SteadyClock::time_point start = SteadyClock::now())
      : period_(period), next_(start + period) {}

  SteadyClock::duration Period() const { return period_; }

  // The time of the pending tick. A tick that fell due during a pass is still pending, so the
  // next pass starts at once; ticks missed beyond that one are dropped.
  SteadyClock::time_point Next() const { return next_; }

  // Takes the pending tick and schedules the next one on the original rhythm.
  void Take(SteadyClock::time_point now = SteadyClock::now()) {
    const auto late = now - next_;
    next_ += period_;
    if (late >= period_) next_ += (late / period_) * period_;
  }

  // Sleeps until the pending tick and takes it. False when stop was requested first.
  bool Wait(std::stop_token stop);

private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

class ReportTrigger {
public:
  // Puts a value unless one is already there; never waits.
  bool TryPut();

  // Waits until a value is there or `deadline` passes. True when a value was taken.
  bool TakeUntil(SteadyClock::time_point deadline, std::stop_token stop);

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

}  // namespace zorlin::connector
