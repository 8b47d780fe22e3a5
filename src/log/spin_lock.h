#pragma once

// A lock for the few instructions that put a record on a queue: taking and releasing it is one
// atomic exchange and one store, where a mutex costs two calls into the C library. Holders never
// block or make system calls while they hold it; a waiter that finds it held for long (its holder
// was preempted) gives its core away between looks.

#include <sched.h>

#include <atomic>

namespace zorlin::log {

class SpinLock {
public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpins) {
          Pause();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

private:
  static constexpr int kSpins = 64;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> held_{false};
};

}  // namespace zorlin::log
