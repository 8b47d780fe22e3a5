#pragma once

// Waiting for what another thread or process does in its own time, where there is no event to
// wait on: the condition is polled until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace zorlin::testing {

// True as soon as condition() is; false when it still is not once `limit` has passed. The default
// limit is one only a fault reaches: a loaded machine may take seconds for what takes
// milliseconds alone, and a passing test never waits it out.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace zorlin::testing
