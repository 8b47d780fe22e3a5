#pragma once

// The metrics the endpoint shows, made from the counters and from what is read at the scrape,
// in the Prometheus text exposition format. Names carry the project's prefix, counters end in
// _total, times are seconds and sizes bytes; no label carries a key, a token or a value a user
// chose without bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace prometheus {
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace zorlin::metrics {

inline constexpr std::string_view kPrefix = "zorlin_connector_";

// One access tier's peer on the device, read at the scrape.
struct TierTraffic {
  std::string access_tier;
  std::int64_t receive_bytes = 0;
  std::int64_t transmit_bytes = 0;
  // Unix time of the last handshake; none before the first.
  std::optional<std::int64_t> last_handshake_unix_seconds;
};

struct ProcessFacts {
  std::int64_t resident_bytes = 0;
  std::int64_t open_fds = 0;
  std::int64_t threads = 0;
  double cpu_seconds = 0;
  std::uint64_t log_lines = 0;
  std::uint64_t log_bytes = 0;
};

// Reads /proc/self; the log figures are left for the caller.
ProcessFacts ReadProcessFacts();

// What the scrape asks the rest of the daemon for. Any may be empty.
struct Sources {
  std::string version;
  std::string revision;
  // "kernel" or "userspace"; empty before the provider is made.
  std::function<std::string()> tunnel_mode;
  std::function<std::vector<TierTraffic>()> tunnel_traffic;
  std::function<ProcessFacts()> process;
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

class Exposition {
public:
  Exposition(const Counters& counters, Sources sources);
  ~Exposition();

  std::vector<prometheus::MetricFamily> Collect() const;
  // The text format, version 0.0.4.
  std::string Render() const;

private:
  const Counters& counters_;
  Sources sources_;
  // Holds the build's info metric: fixed for the life of the process.
  std::shared_ptr<prometheus::Registry> registry_;
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value from outside (an access tier's id): printable ASCII only, at most 64 bytes.
std::string LabelValue(std::string_view text);

}  // namespace zorlin::metrics
