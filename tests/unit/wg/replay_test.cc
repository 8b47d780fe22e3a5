/*
 * Checks ReplayWindow::Accept against a hand-written table of arrivals and against a model fed
 * 200000 pseudo-random counters. The model states the rule: a counter passes only if it was never
 * accepted before and is either ahead of the newest accepted counter or at most kSize behind it.
 * The table adds that kRejectAfterMessages and anything above it are refused.
 */
#include "wg/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace zorlin::wg {
namespace {

// W is the window size. For example, once W*3+1 is the newest counter, W*3+1-W lies exactly W
// behind and still passes. Once W*3+64 is the newest, W*3+63-W lies W+1 behind and is refused.
constexpr std::uint64_t W = ReplayWindow::kSize;

TEST(ReplayWindow, TableOfCounters) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // One window, counters in the order they arrive.
  const Step steps[] = {
      {0, true},          {0, false},          {1, true},          {1, false},
      {9, true},          {8, true},           {7, true},          {7, false},
      {W, true},          {W + 1, true},       {W - 1, true},      {0, false},
      {2, true},          {1, false},          {W + 2, true},      {2, false},
      {W + 3, true},      {3, true},           {3, false},         {4, true},
      {W * 3, true},
      {W * 2, true},      {W * 2 - 1, false},  {W * 3 - 1, true},  {W * 3 + 1, true},
      {W * 3 + 1, false}, {W * 3 + 1 - W, true}, {W * 3 - W, false}, {W * 3 + 64, true},
      {W * 3 + 1, false}, {W * 3 + 65 - W, true}, {W * 3 + 63 - W, false},
      {kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false},
      {kRejectAfterMessages - 2, true}, {~std::uint64_t{0}, false},
  };
  ReplayWindow window;
  for (const auto& s : steps)
    EXPECT_EQ(window.Accept(s.counter), s.accepted) << "counter " << s.counter;
}

TEST(ReplayWindow, AgreesWithASetOnRandomArrivals) {
  std::mt19937_64 rng(7);
  ReplayWindow window;
  std::set<std::uint64_t> seen;
  std::uint64_t newest = 0;
  bool any = false;
  std::uint64_t base = 0;
  for (int i = 0; i < 200000; ++i) {
    // Mostly near the front, sometimes far behind, sometimes a jump ahead.
    const auto r = rng() % 100;
    // About 3 steps in 100 push base ahead by up to 3W, so newest jumps forward and later counters
    // near the old base can fall more than W behind.
    if (r < 3) base += rng() % (3 * W);
    const std::uint64_t counter = base + rng() % (W + 200) ;
    const bool fresh = !seen.contains(counter);
    const bool in_window = !any || counter > newest || newest - counter <= W;
    const bool expected = fresh && in_window;
    ASSERT_EQ(window.Accept(counter), expected) << i << " counter " << counter << " newest " << newest;
    // Only accepted counters update the model, so a rejection that still changed the window would
    // show up as a later mismatch.
    if (expected) {
      seen.insert(counter);
      if (!any || counter > newest) newest = counter;
      any = true;
    }
  }
}

}  // namespace
}  // namespace zorlin::wg
