#pragma once

// Timing primitives of the periodic tasks: the clock they keep time and wait by, a ticker with a
// fixed rhythm that holds at most one missed tick, and the one-slot report trigger whose writer
// never waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zorlin::connector {

using SteadyClock = std::chrono::steady_clock;

// The time of the tasks and their waits. The daemon's is the steady clock; tests pass one that
// moves only when they advance it.
class TaskClock {
public:
  virtual ~TaskClock() = default;

  virtual SteadyClock::time_point Now() = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `ready()`, `deadline` or a stop request.
  // Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         SteadyClock::time_point deadline, std::stop_token stop,
                         const std::function<bool()>& ready) = 0;

  // Waits until `deadline` or a stop request.
  void SleepUntil(SteadyClock::time_point deadline, std::stop_token stop);
};

TaskClock& SystemTaskClock();

class Ticker {
public:
  Ticker(SteadyClock::duration period, SteadyClock::time_point start)
      : period_(period), next_(start + period) {}

  SteadyClock::duration Period() const { return period_; }

  // The time of the pending tick. A tick that fell due during a pass is still pending, so the
  // next pass starts at once; ticks missed beyond that one are dropped.
  SteadyClock::time_point Next() const { return next_; }

  // Takes the pending tick and schedules the next one on the original rhythm.
  void Take(SteadyClock::time_point now) {
    const auto late = now - next_;
    next_ += period_;
    if (late >= period_) next_ += (late / period_) * period_;
  }

  // Sleeps until the pending tick and takes it. False when stop was requested first.
  bool Wait(TaskClock& clock, std::stop_token stop);

private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

class ReportTrigger {
public:
  // Puts a value unless one is already there; never waits.
  bool TryPut();

  // Waits until a value is there or `deadline` passes on `clock`. True when a value was taken.
  bool TakeUntil(SteadyClock::time_point deadline, std::stop_token stop,
                 TaskClock& clock = SystemTaskClock());

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

}  // namespace zorlin::connector
