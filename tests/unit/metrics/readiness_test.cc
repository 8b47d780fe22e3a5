/*
 * Checks how Readiness turns the poll and apply counters into a verdict. Each case feeds Counters
 * an optional successful poll at start, a failed poll later and an optional apply result, then
 * asks Readiness at that later moment with a 600-second period.
 */
#include "metrics/readiness.h"

#include <gtest/gtest.h>

namespace zorlin::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReadinessTest, FollowsThePollAgeAndTheLastApply) {
  // The allowed poll age is two periods, 1200s: the case aged exactly 1200s is still ready, while
  // at 1201s it is not and the reason quotes both numbers.
  const auto period = 600s;
  const Clock::time_point start(1000s);
  struct Case {
    const char* name;
    bool polled;
    std::optional<bool> applied;
    Clock::duration since_poll;
    bool ready;
    const char* reason;
  } cases[] = {
      {"nothing yet", false, std::nullopt, 0s, false, "no successful poll of the command center yet"},
      {"polled, nothing applied", true, std::nullopt, 1s, false, "no tunnel configuration applied yet"},
      {"applied", true, true, 1s, true, "ready"},
      {"apply failed", true, false, 1s, false, "the last tunnel configuration failed to apply"},
      {"two periods exactly", true, true, 1200s, true, "ready"},
      {"past two periods", true, true, 1201s, false,
       "last successful poll of the command center 1201s ago (limit 1200s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    if (c.polled) counters.PollDone(true, start);
    counters.PollDone(false, start + c.since_poll);  // a failure moves nothing
    if (c.applied) counters.ApplyDone(*c.applied);
    // Judged at the failed poll's time, so the age is since_poll measured from the successful poll
    // at start.
    const Verdict v = Readiness(counters.Health(), start + c.since_poll, period);
    EXPECT_EQ(v.ready, c.ready);
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(ReadinessTest, RecoversWithTheNextSuccessfulPollAndApply) {
  Counters counters;
  const Clock::time_point t0(5s);
  counters.PollDone(true, t0);
  counters.ApplyDone(true);
  // t0 + 1300s is 100s past the 1200s limit. Only a fresh successful poll restores readiness, and
  // a failed apply withdraws it until a later successful apply.
  EXPECT_FALSE(Readiness(counters.Health(), t0 + 1300s, 600s).ready);
  counters.PollDone(true, t0 + 1300s);
  EXPECT_TRUE(Readiness(counters.Health(), t0 + 1300s, 600s).ready);
  counters.ApplyDone(false);
  EXPECT_FALSE(Readiness(counters.Health(), t0 + 1300s, 600s).ready);
  counters.ApplyDone(true);
  EXPECT_TRUE(Readiness(counters.Health(), t0 + 1300s, 600s).ready);
  // Every apply outcome is counted, not only the latest one.
  EXPECT_EQ(counters.applies[kFailure].Value(), 1u);
  EXPECT_EQ(counters.applies[kSuccess].Value(), 2u);
}

}  // namespace
}  // namespace zorlin::metrics
