/*
 * Builds the answer to a metrics scrape: Collect assembles Prometheus metric families by hand from
 * the shared Counters, the callbacks in Sources and a private registry holding build_info, and
 * Render serializes them into the text format. Families adds each family under the project prefix,
 * and Value, AddOne and AddByLabel fill in its counter or gauge samples. Every figure is read at
 * the moment of the scrape, and nothing is cached between scrapes. ReadProcessFacts reads
 * /proc/self and getrusage for the process figures, and LabelValue cleans label text that comes
 * from outside.
 */
#include "metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sstream>

namespace zorlin::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Keeps families in the order they are added; Collect seeds out with the registry's families
// first, so build_info leads the output.
class Families {
public:
  // Example: Add("dns_answers_total", ...) appends an empty family named
  // zorlin_connector_dns_answers_total and returns it for its samples.
  MetricFamily& Add(std::string_view name, std::string help, MetricType type) {
    out.push_back(MetricFamily{std::string(kPrefix) + std::string(name), std::move(help), type, {}});
    return out.back();
  }
  std::vector<MetricFamily> out;
};

// Only the field matching the type is filled: counter for MetricType::Counter, gauge for any other
// type; the histogram sample is built separately in Collect.
ClientMetric Value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// One family with a single unlabeled sample, for a scalar figure.
void AddOne(Families& f, std::string_view name, std::string help, MetricType type, double v) {
  f.Add(name, std::move(help), type).metric.push_back(Value(type, v));
}

// One sample per enum index from 0 to N-1, labeled with name_of's text; for polls, with kOutcomes
// being 2, that is one sample labeled OutcomeName(kSuccess) and one labeled OutcomeName(kFailure).
template <std::size_t N, class NameOf>
void AddByLabel(Families& f, std::string_view name, std::string help, std::string_view label,
                const std::array<Counter, N>& counters, NameOf name_of) {
  auto& family = f.Add(name, std::move(help), MetricType::Counter);
  for (std::size_t i = 0; i < N; ++i) {
    family.metric.push_back(Value(MetricType::Counter, static_cast<double>(counters[i].Value()),
                                  {{std::string(label), std::string(name_of(i))}}));
  }
}

// Example: 1.7e18 ns gives 1.7e9 s; a zero timestamp stays 0, which the help texts describe as
// "before the first".
double UnixSeconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Counts the entries of /proc/self/fd other than "." and ".."; if the directory can't be opened
// the result is 0.
std::int64_t CountFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // opendir holds a descriptor of its own that shows up in the listing; with three standard
  // streams and one socket open, the loop counts 5 and this returns 4.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

// Each source is read on its own, so a file that can't be opened or parsed leaves only its own
// fields at zero.
ProcessFacts ReadProcessFacts() {
  ProcessFacts p;
  {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    // statm gives sizes in pages, total first and resident second; 2500 resident pages at 4096
    // bytes each give 10,240,000 bytes.
    if (statm >> size >> resident) p.resident_bytes = resident * ::sysconf(_SC_PAGESIZE);
  }
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The line is "Threads:" followed by whitespace and the count; stoll skips the whitespace
      // left after the 8-character prefix.
      if (line.starts_with("Threads:")) p.threads = std::stoll(line.substr(8));
    }
  }
  p.open_fds = CountFds();
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // Seconds and microseconds are summed separately: user 1.6 s and system 0.5 s give 1 +
    // 1,100,000/1e6 = 2.1 s.
    p.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return p;
}

// The text is cut to 64 bytes first (shorter text is kept whole), then each byte outside printable
// ASCII becomes one '_': "a\nb" gives "a_b", and a two-byte UTF-8 letter gives "__".
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '_';
  return out;
}

// build_info is registered once, in this object's own registry, with version and revision passed
// through LabelValue, and its value stays 1; Collect merges it into each scrape.
Exposition::Exposition(const Counters& counters, Sources sources)
    : counters_(counters), sources_(std::move(sources)),
      registry_(std::make_shared<prometheus::Registry>()) {
  prometheus::BuildGauge()
      .Name(std::string(kPrefix) + "build_info")
      .Help("The running build: its version and source revision; always 1.")
      .Register(*registry_)
      .Add({{"version", LabelValue(sources_.version)}, {"revision", LabelValue(sources_.revision)}})
      .Set(1);
}

Exposition::~Exposition() = default;

// Each Counter is loaded on its own with relaxed order, so the figures in one scrape can come from
// slightly different moments; the Sources callbacks run on the caller's thread during this call.
std::vector<MetricFamily> Exposition::Collect() const {
  const Counters& c = counters_;
  Families f;
  f.out = registry_->Collect();
  // Room for every family below, so that a reference Add returned stays valid while the next
  // ones are added.
  f.out.reserve(f.out.size() + 64);

  // Command center and applies.
  AddByLabel(f, "config_polls_total", "Polls of the command center for the tunnel configuration.",
             "outcome", c.polls, [](std::size_t i) { return OutcomeName(Outcome(i)); });
  AddByLabel(f, "config_applies_total", "Tunnel configurations applied to the host.", "outcome",
             c.applies, [](std::size_t i) { return OutcomeName(Outcome(i)); });
  AddByLabel(f, "status_reports_total", "Status reports sent to the command center.", "outcome",
             c.reports, [](std::size_t i) { return OutcomeName(Outcome(i)); });
  // Health is read once, so both timestamps come from the same copy of the facts.
  const HealthFacts health = c.Health();
  AddOne(f, "last_successful_poll_timestamp_seconds",
         "Unix time of the last successful poll of the command center; 0 before the first.",
         MetricType::Gauge, UnixSeconds(health.last_poll_ok_unix_ns));
  AddOne(f, "last_successful_apply_timestamp_seconds",
         "Unix time of the last tunnel configuration applied; 0 before the first.",
         MetricType::Gauge, UnixSeconds(health.last_apply_ok_unix_ns));

  // Tunnel.
  if (sources_.tunnel_mode) {
    // Both known modes are always emitted, with 1 for the one equal to the provider's text; an
    // empty or unknown mode gives 0 for both.
    const std::string mode = sources_.tunnel_mode();
    auto& family = f.Add("tunnel_mode", "The WireGuard device in use: 1 for the mode in use.",
                         MetricType::Gauge);
    for (std::string_view m : {"kernel", "userspace"}) {
      family.metric.push_back(Value(MetricType::Gauge, m == mode ? 1 : 0, {{"mode", std::string(m)}}));
    }
  }
  {
    std::vector<TierTraffic> traffic;
    // Without a traffic source, the three families below are still emitted, only without samples.
    if (sources_.tunnel_traffic) traffic = sources_.tunnel_traffic();
    // The time is injectable; by default it is the system clock, since it is compared against Unix
    // handshake times.
    const auto now = sources_.now ? sources_.now() : std::chrono::system_clock::now();
    const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
    auto& rx = f.Add("access_tier_receive_bytes_total",
                     "Bytes received from the access tier's peer, as the device counts them.",
                     MetricType::Counter);
    auto& tx = f.Add("access_tier_transmit_bytes_total",
                     "Bytes sent to the access tier's peer, as the device counts them.",
                     MetricType::Counter);
    auto& since = f.Add("access_tier_seconds_since_handshake",
                        "Seconds since the access tier's last handshake; absent before the first.",
                        MetricType::Gauge);
    // Each tier always gets receive and transmit samples; a tier that has had no handshake yet
    // gets no seconds-since sample.
    for (const auto& t : traffic) {
      const std::vector<ClientMetric::Label> label{{"access_tier", LabelValue(t.access_tier)}};
      rx.metric.push_back(Value(MetricType::Counter, static_cast<double>(t.receive_bytes), label));
      tx.metric.push_back(Value(MetricType::Counter, static_cast<double>(t.transmit_bytes), label));
      if (t.last_handshake_unix_seconds) {
        // The gap is clamped at zero: with now at 1000.5 s and a handshake stamped 1002 s, this
        // reports 0 instead of -1.5.
        since.metric.push_back(Value(
            MetricType::Gauge,
            std::max(0.0, now_s - static_cast<double>(*t.last_handshake_unix_seconds)), label));
      }
    }
  }
  {
    auto& family = f.Add("access_tier_healthy",
                         "The access tier's health as the last status report gave it: 1 healthy.",
                         MetricType::Gauge);
    // One sample per tier as last stored; an empty list leaves the family with no samples.
    for (const auto& t : c.TierHealthNow()) {
      family.metric.push_back(Value(MetricType::Gauge, t.healthy ? 1 : 0,
                                    {{"access_tier", LabelValue(t.access_tier)}}));
    }
  }
  {
    auto& ok = f.Add("access_tier_ping_successes_total", "Pings of the access tier answered.",
                     MetricType::Counter);
    auto& failed = f.Add("access_tier_ping_failures_total",
                         "Pings of the access tier that failed or had no answer.",
                         MetricType::Counter);
    // Pings returns a map, so the tiers come out in sorted order of their ids, each id passed
    // through LabelValue.
    for (const auto& [tier, counts] : c.Pings()) {
      const std::vector<ClientMetric::Label> label{{"access_tier", LabelValue(tier)}};
      ok.metric.push_back(Value(MetricType::Counter, static_cast<double>(counts.successes), label));
      failed.metric.push_back(Value(MetricType::Counter, static_cast<double>(counts.failures), label));
    }
  }

  // DNS proxy.
  AddByLabel(f, "dns_queries_total", "Queries the DNS proxy took for forwarding.", "transport",
             c.dns_queries, [](std::size_t i) { return TransportName(Transport(i)); });
  AddOne(f, "dns_answers_total", "Answers from the name server passed back to the requester.",
         MetricType::Counter, static_cast<double>(c.dns_answers.Value()));
  AddByLabel(f, "dns_servfails_total", "Queries the DNS proxy answered with SERVFAIL itself.",
             "reason", c.dns_servfails,
             [](std::size_t i) { return ServfailReasonName(ServfailReason(i)); });
  AddOne(f, "dns_malformed_dropped_total", "Packets dropped unanswered: too short or not a query.",
         MetricType::Counter, static_cast<double>(c.dns_malformed_dropped.Value()));
  {
    // The 12 finite buckets take Read's cumulative counts, and the +Inf bucket is the total count;
    // with 10 observations, 2 of them above 2.5 s, le="2.5" shows 8 and +Inf shows 10.
    auto& family = f.Add("dns_upstream_latency_seconds",
                         "Time from a query's forwarding to the name server's answer.",
                         MetricType::Histogram);
    const auto s = c.dns_upstream_latency.Read();
    ClientMetric m;
    m.histogram.sample_count = s.count;
    m.histogram.sample_sum = s.sum_seconds;
    for (std::size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
      m.histogram.bucket.push_back({s.cumulative[i], LatencyHistogram::kBounds[i]});
    }
    m.histogram.bucket.push_back({s.count, std::numeric_limits<double>::infinity()});
    family.metric.push_back(std::move(m));
  }

  // Example services.
  AddOne(f, "ssh_connections_total", "Connections the example SSH service took.",
         MetricType::Counter, static_cast<double>(c.ssh_connections.Value()));
  AddOne(f, "ssh_connections_refused_total",
         "Connections the example SSH service closed at once for its bounds on unauthenticated ones.",
         MetricType::Counter, static_cast<double>(c.ssh_connections_refused.Value()));
  AddByLabel(f, "ssh_auth_failures_total", "SSH authentication attempts refused, by reason class.",
             "reason", c.ssh_auth_failures,
             [](std::size_t i) { return AuthRefusalName(AuthRefusal(i)); });
  AddOne(f, "ssh_sessions_open", "Shell sessions of the example SSH service open now.",
         MetricType::Gauge, static_cast<double>(c.ssh_sessions_open.Value()));
  {
    auto& family = f.Add("web_requests_total", "Requests the example web service answered, by status code.",
                         MetricType::Counter);
    // One sample per pair that WebAnswers returns, labeled with the decimal status code, for
    // example code="404".
    for (const auto& [code, n] : c.WebAnswers()) {
      family.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n), {{"code", std::to_string(code)}}));
    }
  }
  AddOne(f, "web_connections_open", "Connections of the example web service open now.",
         MetricType::Gauge, static_cast<double>(c.web_connections_open.Value()));
  AddOne(f, "web_connections_refused_total",
         "Connections the example web service reset at its caps.", MetricType::Counter,
         static_cast<double>(c.web_connections_refused.Value()));

  // Process.
  if (sources_.process) {
    // The process source is called at each scrape; without one, all six process and log families
    // are left out of the output.
    const ProcessFacts p = sources_.process();
    AddOne(f, "process_resident_memory_bytes", "Resident memory of the daemon.", MetricType::Gauge,
           static_cast<double>(p.resident_bytes));
    AddOne(f, "process_open_fds", "Open file descriptors of the daemon.", MetricType::Gauge,
           static_cast<double>(p.open_fds));
    AddOne(f, "process_threads", "Threads of the daemon.", MetricType::Gauge,
           static_cast<double>(p.threads));
    AddOne(f, "process_cpu_seconds_total", "User and system CPU time the daemon spent.",
           MetricType::Counter, p.cpu_seconds);
    AddOne(f, "log_lines_total", "Lines written to the log file.", MetricType::Counter,
           static_cast<double>(p.log_lines));
    AddOne(f, "log_bytes_total", "Bytes written to the log file.", MetricType::Counter,
           static_cast<double>(p.log_bytes));
  }
  // f is local, so its vector is moved out instead of copied.
  return std::move(f.out);
}

// Each call builds fresh families through Collect, so the text always reflects the counters at
// that moment.
std::string Exposition::Render() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Collect());
  return out.str();
}

}  // namespace zorlin::metrics
