#pragma once

// Whether the connector is ready to carry traffic, as a load balancer or an orchestrator asks:
// its last poll of the command center succeeded within two poll periods and its last apply
// succeeded. Decided from the recorded facts and a time given from outside.

#include <chrono>
#include <string>

#include "metrics/counters.h"

namespace zorlin::metrics {

struct Verdict {
  bool ready = false;
  std::string reason;  // one line
};

Verdict Readiness(const HealthFacts& facts, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration poll_period);

}  // namespace zorlin::metrics
