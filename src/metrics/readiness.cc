/*
 * Decides readiness from the recorded HealthFacts in a fixed order: whether any poll has
 * succeeded, whether the last one is recent enough, and then how the last apply turned out. The
 * first check that fails supplies the one-line reason.
 */
#include "metrics/readiness.h"

#include "util/message_format.h"

namespace zorlin::metrics {

Verdict Readiness(const HealthFacts& facts, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration poll_period) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (facts.last_poll_ok_steady_ns == 0) return {false, "no successful poll of the command center yet"};
  const auto polled = std::chrono::steady_clock::time_point(
      duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(facts.last_poll_ok_steady_ns)));
  const auto since = now - polled;
  // With a 30 s poll period the limit is 60 s: a poll 61 s ago fails with "61s ago (limit 60s)",
  // while exactly 60 s still passes because the comparison is strict.
  if (since > 2 * poll_period) {
    return {false, util::Sprintf("last successful poll of the command center %ds ago (limit %ds)",
                                 duration_cast<seconds>(since).count(),
                                 duration_cast<seconds>(2 * poll_period).count())};
  }
  if (!facts.last_apply_ok) return {false, "no tunnel configuration applied yet"};
  if (!*facts.last_apply_ok) return {false, "the last tunnel configuration failed to apply"};
  return {true, "ready"};
}

}  // namespace zorlin::metrics
