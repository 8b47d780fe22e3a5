/*
 * Collects process metrics: a latency histogram of atomic buckets with a nanosecond sum, and
 * outcome and HTTP-status counters updated without mu_. Health facts, tier health and per-tier
 * ping counts are kept under mu_ and returned as copies. Get returns one process-wide instance.
 */
#include "metrics/counters.h"

#include <algorithm>

namespace zorlin::metrics {

void LatencyHistogram::Observe(std::chrono::nanoseconds d) noexcept {
  const double seconds = std::chrono::duration<double>(d).count();
  // lower_bound takes the first bound at or above the value, so bounds are inclusive. A value past
  // the last bound goes to the extra bucket at kBounds.size().
  const auto at = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  // Negative durations are counted but add nothing to the sum.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)),
                    std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::Read() const noexcept {
  Snapshot s;
  std::uint64_t running = 0;
  // Each cumulative entry includes every lower bucket. Relaxed loads mean the buckets may be read
  // at slightly different moments.
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

std::string_view OutcomeName(Outcome o) { return o == kSuccess ? "success" : "failure"; }
std::string_view TransportName(Transport t) { return t == kUdp ? "udp" : "tcp"; }
std::string_view ServfailReasonName(ServfailReason r) {
  return r == kUpstreamFailure ? "upstream_failure" : "in_flight_bound";
}
std::string_view AuthRefusalName(AuthRefusal r) {
  switch (r) {
    case kMethodNotOffered: return "method_not_offered";
    case kPlainKey: return "plain_key";
    case kUnknownAuthority: return "unknown_authority";
    case kInvalidCertificate: return "invalid_certificate";
    case kCriticalOption: return "critical_option";
    case kAuthRefusals: break;
  }
  return "unknown";
}

void Counters::PollDone(bool ok, std::chrono::steady_clock::time_point steady_now) {
  polls[ok ? kSuccess : kFailure].Add();
  // Failures are only counted; the health times record successful polls alone.
  if (!ok) return;
  const auto unix_now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(mu_);
  // Zero means never: a clock at its epoch still counts as a poll.
  health_.last_poll_ok_steady_ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now.time_since_epoch()).count(), 1);
  health_.last_poll_ok_unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(unix_now).count();
}

void Counters::ApplyDone(bool ok) {
  applies[ok ? kSuccess : kFailure].Add();
  std::lock_guard lock(mu_);
  // last_apply_ok follows every outcome, while the time is set only on success, so it stays the
  // last good apply.
  health_.last_apply_ok = ok;
  if (ok) {
    health_.last_apply_ok_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  }
}

HealthFacts Counters::Health() const {
  std::lock_guard lock(mu_);
  return health_;
}

void Counters::SetTierHealth(std::vector<TierHealth> tiers) {
  std::lock_guard lock(mu_);
  tiers_ = std::move(tiers);
}

std::vector<TierHealth> Counters::TierHealthNow() const {
  std::lock_guard lock(mu_);
  return tiers_;
}

void Counters::PingDone(std::string_view access_tier, bool ok) {
  std::lock_guard lock(mu_);
  auto it = pings_.find(access_tier);
  if (it == pings_.end()) {
    // Once the map holds kMaxPingTiers entries, every new tier is counted under kOtherTiers. find
    // takes a string_view because the map uses std::less<>.
    const std::string_view key = pings_.size() < kMaxPingTiers ? access_tier : kOtherTiers;
    it = pings_.try_emplace(std::string(key)).first;
  }
  ++(ok ? it->second.successes : it->second.failures);
}

std::map<std::string, PingCounts, std::less<>> Counters::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

void Counters::WebAnswered(int status) noexcept {
  // Statuses outside 100..599 are dropped; status 404 lands at index 304.
  if (status >= 100 && status < 600) web_answers_[static_cast<std::size_t>(status - 100)].Add();
}

std::vector<std::pair<int, std::uint64_t>> Counters::WebAnswers() const {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (std::size_t i = 0; i < web_answers_.size(); ++i) {
    if (auto v = web_answers_[i].Value(); v != 0) out.emplace_back(static_cast<int>(i) + 100, v);
  }
  return out;
}

Counters& Get() {
  // A function-local static is built once, on the first call, even when threads race to it.
  static Counters counters;
  return counters;
}

}  // namespace zorlin::metrics
