#pragma once

// A task clock that stands still until the test advances it, and tells the test when every
// task thread has done what the time it was given asks and waits again.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "connector/schedule.h"

namespace zorlin::testing {

class FakeTaskClock : public connector::TaskClock {
public:
  using TimePoint = connector::SteadyClock::time_point;

  connector::SteadyClock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(connector::SteadyClock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    for (const auto& [thread, waiter] : waiting_) {
      if (waiter.deadline <= now_) woken_.insert(thread);
    }
  }

  // True when exactly `waiters` threads wait on this clock, none of them is due or has what it
  // waits for, and every thread an advance woke has come back to wait: until the test acts,
  // nothing happens.
  bool Settled(std::size_t waiters) {
    std::lock_guard lock(mu_);
    if (!woken_.empty() || waiting_.size() != waiters) return false;
    for (const auto& [thread, waiter] : waiting_) {
      if (waiter.deadline <= now_) return false;
      // Held: the waiter is awake. Never blocks, so the order against WaitUntil does not matter.
      if (!waiter.mutex->try_lock()) return false;
      const bool ready = (*waiter.ready)();
      waiter.mutex->unlock();
      if (ready) return false;
    }
    return true;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard own(mu_);
      woken_.erase(self);
      waiting_[self] = Waiter{deadline, lock.mutex(), &ready};
    }
    const auto done = [&] { return ready() || Now() >= deadline; };
    // Short real waits: an advance does not notify `cv`, and the waiter sees it within one.
    while (!stop.stop_requested() && !done()) {
      cv.wait_for(lock, stop, std::chrono::milliseconds(1), done);
    }
    {
      std::lock_guard own(mu_);
      waiting_.erase(self);
    }
    return ready();
  }

private:
  std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  struct Waiter {
    TimePoint deadline;
    std::mutex* mutex;
    const std::function<bool()>* ready;
  };
  std::map<std::thread::id, Waiter> waiting_;
  std::set<std::thread::id> woken_;
};

}  // namespace zorlin::testing
