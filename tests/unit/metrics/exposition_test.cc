/*
 * Tests the metrics text rendering. Each test fills Counters by hand and pairs them with Sources
 * whose callbacks return fixed values, renders the result, and checks individual lines. The first
 * test checks every line against the text format's grammar and the naming rules. The others check
 * exact sample values, that histogram buckets are cumulative, that the number of ping tiers is
 * bounded, that label values are cleaned, and that process facts come from the running process.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace zorlin::metrics {
namespace {

using namespace std::chrono_literals;

// Splits with getline, so a trailing newline does not leave an empty last element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Requires a whole-line match, so an expected sample does not match a longer line that merely
// begins with it.
bool Has(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// The second tier's name contains a newline so the tests can see how it is cleaned; it renders as
// tier-_2. Its handshake is nullopt, so it should get no age sample.
Sources FixedSources() {
  Sources s;
  s.version = "1.3.0";
  s.revision = std::string(40, 'a');
  s.tunnel_mode = [] { return std::string("userspace"); };
  s.tunnel_traffic = [] {
    return std::vector<TierTraffic>{
        {.access_tier = "tier-1", .receive_bytes = 1234, .transmit_bytes = 5678,
         .last_handshake_unix_seconds = 1'000'000 - 42},
        {.access_tier = "tier-\n2", .receive_bytes = 0, .transmit_bytes = 0,
         .last_handshake_unix_seconds = std::nullopt}};
  };
  s.process = [] {
    return ProcessFacts{.resident_bytes = 4096, .open_fds = 12, .threads = 7, .cpu_seconds = 1.5,
                        .log_lines = 3, .log_bytes = 300};
  };
  // The clock stands at 1,000,000 s. The first tier's handshake at 1,000,000 - 42 therefore
  // renders as seconds_since_handshake 42.
  s.now = [] { return std::chrono::system_clock::time_point(1'000'000s); };
  return s;
}

// Every line of the text format is a comment of a known kind or a sample; every family has
// the project's prefix, counters end in _total, and labels come from a fixed, secret-free set.
TEST(ExpositionTest, EveryLineFollowsTheTextFormatAndTheNamingPractice) {
  Counters c;
  c.polls[kSuccess].Add(2);
  c.dns_upstream_latency.Observe(3ms);
  c.PingDone("tier-1", true);
  c.WebAnswered(200);
  c.SetTierHealth({{"tier-1", true}});
  const std::string text = Exposition(c, FixedSources()).Render();

  const std::regex help(R"(^# HELP ([a-z_]+) \S.*$)");
  const std::regex type(R"(^# TYPE ([a-z_]+) (counter|gauge|histogram)$)");
  // A sample is a name, an optional brace block of name="value" pairs whose values allow only
  // escaped quote, backslash and n, and then a value that is a plain number, +Inf or NaN.
  const std::regex sample(
      R"(^([a-z_]+)(\{([a-z_]+="([^"\\\n]|\\["\\n])*")(,[a-z_]+="([^"\\\n]|\\["\\n])*")*\})? (-?[0-9.e+]+|\+Inf|NaN)$)");
  const std::regex label_name(R"(([a-z_]+)=")");
  const std::set<std::string> allowed_labels = {"outcome", "transport", "reason", "mode",
                                                "access_tier", "code", "le", "version", "revision"};
  std::map<std::string, std::string> types;
  std::smatch m;
  for (const auto& line : Lines(text)) {
    SCOPED_TRACE(line);
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      const std::string name = m[1];
      EXPECT_TRUE(name.starts_with("zorlin_connector_"));
      // A family is a counter exactly when its name ends in _total.
      EXPECT_EQ(m[2] == "counter", name.ends_with("_total"));
      EXPECT_FALSE(name.ends_with("_total") && m[2] != "counter");
      types[name] = m[2];
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample));
    const std::string name = m[1];
    // Histogram samples add _bucket, _count or _sum to the family name. Cutting at the last
    // underscore, for example dns_upstream_latency_seconds_bucket, gives back the family. Either
    // way, the family's TYPE line must already have been seen.
    EXPECT_TRUE(types.contains(name) || types.contains(name.substr(0, name.rfind('_'))))
        << "sample before its TYPE line";
    // Group 2 is the whole brace block, or empty for a sample without labels.
    const std::string labels = m[2];
    for (std::sregex_iterator it(labels.begin(), labels.end(), label_name), end; it != end; ++it) {
      EXPECT_TRUE(allowed_labels.contains((*it)[1])) << (*it)[1];
    }
  }
  // At least 30 families are expected, so a rendering that drops most families still fails.
  EXPECT_GE(types.size(), 30u);
}

TEST(ExpositionTest, SamplesCarryTheCountsAndTheReadings) {
  Counters c;
  c.polls[kSuccess].Add(2);
  c.polls[kFailure].Add();
  c.applies[kSuccess].Add();
  c.reports[kFailure].Add(4);
  c.dns_queries[kUdp].Add(5);
  c.dns_queries[kTcp].Add(1);
  c.dns_answers.Add(5);
  c.dns_servfails[kInFlightBound].Add();
  c.dns_malformed_dropped.Add(2);
  c.ssh_auth_failures[kPlainKey].Add(3);
  c.ssh_sessions_open.Add();
  c.WebAnswered(200);
  c.WebAnswered(200);
  c.WebAnswered(404);
  // 42 is not a valid HTTP status, so no code="42" series may appear.
  c.WebAnswered(42);  // not a status: not counted
  c.web_connections_refused.Add();
  c.PingDone("tier-1", true);
  c.PingDone("tier-1", false);
  c.SetTierHealth({{"tier-1", true}, {"tier-3", false}});
  const std::string text = Exposition(c, FixedSources()).Render();

  // Series that were never touched still appear with 0, such as mode="kernel" and
  // reason="upstream_failure". build_info is expected with revision before version.
  for (const char* line : {
           R"(zorlin_connector_config_polls_total{outcome="success"} 2)",
           R"(zorlin_connector_config_polls_total{outcome="failure"} 1)",
           R"(zorlin_connector_config_applies_total{outcome="success"} 1)",
           R"(zorlin_connector_status_reports_total{outcome="failure"} 4)",
           R"(zorlin_connector_tunnel_mode{mode="userspace"} 1)",
           R"(zorlin_connector_tunnel_mode{mode="kernel"} 0)",
           R"(zorlin_connector_access_tier_receive_bytes_total{access_tier="tier-1"} 1234)",
           R"(zorlin_connector_access_tier_transmit_bytes_total{access_tier="tier-1"} 5678)",
           R"(zorlin_connector_access_tier_seconds_since_handshake{access_tier="tier-1"} 42)",
           R"(zorlin_connector_access_tier_receive_bytes_total{access_tier="tier-_2"} 0)",
           R"(zorlin_connector_access_tier_healthy{access_tier="tier-1"} 1)",
           R"(zorlin_connector_access_tier_healthy{access_tier="tier-3"} 0)",
           R"(zorlin_connector_access_tier_ping_successes_total{access_tier="tier-1"} 1)",
           R"(zorlin_connector_access_tier_ping_failures_total{access_tier="tier-1"} 1)",
           R"(zorlin_connector_dns_queries_total{transport="udp"} 5)",
           R"(zorlin_connector_dns_queries_total{transport="tcp"} 1)",
           R"(zorlin_connector_dns_answers_total 5)",
           R"(zorlin_connector_dns_servfails_total{reason="in_flight_bound"} 1)",
           R"(zorlin_connector_dns_servfails_total{reason="upstream_failure"} 0)",
           R"(zorlin_connector_dns_malformed_dropped_total 2)",
           R"(zorlin_connector_ssh_auth_failures_total{reason="plain_key"} 3)",
           R"(zorlin_connector_ssh_sessions_open 1)",
           R"(zorlin_connector_web_requests_total{code="200"} 2)",
           R"(zorlin_connector_web_requests_total{code="404"} 1)",
           R"(zorlin_connector_web_connections_refused_total 1)",
           R"(zorlin_connector_process_resident_memory_bytes 4096)",
           R"(zorlin_connector_process_open_fds 12)",
           R"(zorlin_connector_process_threads 7)",
           R"(zorlin_connector_log_lines_total 3)",
           R"(zorlin_connector_log_bytes_total 300)",
           R"(zorlin_connector_build_info{revision="aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",version="1.3.0"} 1)",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // A tier without a handshake has no age rather than a made-up one.
  EXPECT_EQ(text.find(R"(seconds_since_handshake{access_tier="tier-_2"})"), std::string::npos);
  EXPECT_EQ(text.find("code=\"42\""), std::string::npos);
}

// The observations are 0.2 ms, 0.7 ms, 3 ms, 3 ms and 10 s. Counting cumulatively gives 1 at le
// 0.0005, 2 at 0.001 and 0.0025, 4 at 0.005 and 2.5, and 5 at +Inf. The sum is 0.0002 + 0.0007 +
// 0.003 + 0.003 + 10 = 10.0069. Empty Sources must still render.
TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndInInf) {
  Counters c;
  for (std::chrono::nanoseconds d : {200us, 700us, 3000us, 3000us, 10000000us})
    c.dns_upstream_latency.Observe(d);
  const std::string text = Exposition(c, {}).Render();
  const std::string h = "zorlin_connector_dns_upstream_latency_seconds";
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"0.0005\"} 1")) << text;
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"0.001\"} 2"));
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"0.0025\"} 2"));
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"0.005\"} 4"));
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"2.5\"} 4"));
  EXPECT_TRUE(Has(text, h + "_bucket{le=\"+Inf\"} 5"));
  EXPECT_TRUE(Has(text, h + "_count 5"));
  EXPECT_TRUE(Has(text, h + "_sum 10.0069"));
}

// Of the kMaxPingTiers + 5 distinct tiers, the first kMaxPingTiers keep their own entries and the
// other 5 are added together under kOtherTiers. The later failure for tier-0 goes to its own entry
// because that tier is already tracked.
TEST(ExpositionTest, PingTiersBeyondTheBoundAreCountedTogether) {
  Counters c;
  for (std::size_t i = 0; i < kMaxPingTiers + 5; ++i) c.PingDone("tier-" + std::to_string(i), true);
  c.PingDone("tier-0", false);
  const auto pings = c.Pings();
  EXPECT_EQ(pings.size(), kMaxPingTiers + 1);
  EXPECT_EQ(pings.at(std::string(kOtherTiers)).successes, 5u);
  EXPECT_EQ(pings.at("tier-0").failures, 1u);
}

// A newline and DEL (0x7f) each become '_', and a 100-character value is cut to 64.
TEST(ExpositionTest, LabelValuesFromOutsideAreBoundedAndPrintable) {
  EXPECT_EQ(LabelValue("tier-1"), "tier-1");
  EXPECT_EQ(LabelValue("a\nb\x7f"), "a_b_");
  EXPECT_EQ(LabelValue(std::string(100, 'x')).size(), 64u);
}

TEST(ExpositionTest, ProcessFactsAreReadFromTheRunningProcess) {
  const ProcessFacts p = ReadProcessFacts();
  EXPECT_GT(p.resident_bytes, 0);
  EXPECT_GE(p.threads, 1);
  // The test process has at least standard input, output and error open, hence 3.
  EXPECT_GE(p.open_fds, 3);
}

}  // namespace
}  // namespace zorlin::metrics
