#pragma once

// What the daemon counts for its monitoring: plain atomics the subsystems bump where things
// happen, read only when the metrics endpoint is scraped. The subsystems see this header alone;
// the registry, the text format and the HTTP server are metrics/server.h's, linked by main only.
// The counts exist whether or not the endpoint is on: each is one relaxed atomic add, and with
// the endpoint off nothing ever reads them.
//
//   metrics::Get().dns_queries[metrics::kUdp].Add();

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorlin::metrics {

class Counter {
public:
  void Add(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
public:
  void Add(std::int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) noexcept { v_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) noexcept { v_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::int64_t> v_{0};
};

// Fixed buckets, so that an observation is a search in a short table and two adds.
class LatencyHistogram {
public:
  // Upper bounds in seconds: a name server on the LAN answers in a millisecond or two, one far
  // away or retrying in hundreds.
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1,     2.5};
  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size()> cumulative{};  // per bound, as Prometheus counts
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot Read() const noexcept;

private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // the last: above all
  std::atomic<std::uint64_t> sum_ns_{0};
};

enum Outcome : std::size_t { kSuccess, kFailure, kOutcomes };
enum Transport : std::size_t { kUdp, kTcp, kTransports };
enum ServfailReason : std::size_t { kUpstreamFailure, kInFlightBound, kServfailReasons };
// Why an SSH authentication attempt was refused, by class; never the client's own text.
enum AuthRefusal : std::size_t {
  kMethodNotOffered,    // password, keyboard-interactive, none
  kPlainKey,            // a key that is not a certificate
  kUnknownAuthority,    // a certificate of another CA, or no CA configured yet
  kInvalidCertificate,  // malformed, wrong type, outside its validity, bad signature
  kCriticalOption,      // source-address not matched, or an option not known
  kAuthRefusals
};
std::string_view OutcomeName(Outcome o);
std::string_view TransportName(Transport t);
std::string_view ServfailReasonName(ServfailReason r);
std::string_view AuthRefusalName(AuthRefusal r);

// The facts readiness is decided from, as the poll task records them. Times on the steady
// clock, as nanoseconds since its epoch; zero: never.
struct HealthFacts {
  std::int64_t last_poll_ok_steady_ns = 0;
  std::int64_t last_poll_ok_unix_ns = 0;
  std::int64_t last_apply_ok_unix_ns = 0;
  // The last apply's outcome; none before the first.
  std::optional<bool> last_apply_ok;
};

// An access tier's health as the last status report computed it.
struct TierHealth {
  std::string access_tier;
  bool healthy = false;
};

// Ping outcomes per access tier; the tiers are the command center's, a handful, but since ids
// come from outside the table stops taking new ones at a bound and counts the rest together.
struct PingCounts {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
};
inline constexpr std::size_t kMaxPingTiers = 64;
inline constexpr std::string_view kOtherTiers = "other";

struct Counters {
  // Command center and applies.
  std::array<Counter, kOutcomes> polls;
  std::array<Counter, kOutcomes> applies;
  std::array<Counter, kOutcomes> reports;
  void PollDone(bool ok, std::chrono::steady_clock::time_point steady_now);
  void ApplyDone(bool ok);
  HealthFacts Health() const;
  void SetTierHealth(std::vector<TierHealth> tiers);
  std::vector<TierHealth> TierHealthNow() const;
  void PingDone(std::string_view access_tier, bool ok);
  std::map<std::string, PingCounts, std::less<>> Pings() const;

  // DNS proxy.
  std::array<Counter, kTransports> dns_queries;
  Counter dns_answers;
  std::array<Counter, kServfailReasons> dns_servfails;
  Counter dns_malformed_dropped;
  LatencyHistogram dns_upstream_latency;

  // Example SSH service.
  Counter ssh_connections;
  Counter ssh_connections_refused;  // at the door, for the bounds on unauthenticated ones
  std::array<Counter, kAuthRefusals> ssh_auth_failures;
  Gauge ssh_sessions_open;

  // Example web service: answers by status code (100..599; anything else is not counted).
  void WebAnswered(int status) noexcept;
  std::vector<std::pair<int, std::uint64_t>> WebAnswers() const;
  Gauge web_connections_open;
  Counter web_connections_refused;  // at the cap, total or per source

private:
  std::array<Counter, 500> web_answers_;
  mutable std::mutex mu_;
  HealthFacts health_;
  std::vector<TierHealth> tiers_;
  std::map<std::string, PingCounts, std::less<>> pings_;
};

// The process's one set.
Counters& Get();

}  // namespace zorlin::metrics
