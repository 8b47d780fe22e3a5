#pragma once

// The protocol's fixed times and counts. Tests pass scaled copies; the device never reads these
// constants directly.

#include <chrono>
#include <cstdint>

#include "wg/replay.h"

namespace zorlin::wg {

struct Timing {
  std::chrono::nanoseconds rekey_after_time = std::chrono::seconds(120);
  std::chrono::nanoseconds reject_after_time = std::chrono::seconds(180);
  std::chrono::nanoseconds rekey_attempt_time = std::chrono::seconds(90);
  std::chrono::nanoseconds rekey_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds max_jitter = std::chrono::milliseconds(334);
  // Initiations from one peer closer together than this are refused, against replayed floods.
  std::chrono::nanoseconds initiation_min_interval = std::chrono::milliseconds(20);
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  std::uint64_t reject_after_messages = kRejectAfterMessages;
};

// Every time multiplied by `factor` (0 < factor), for runs that must see the slow timers at
// work; the counts and the initiation interval, which guard against floods, stay.
inline Timing ScaledTiming(double factor, Timing base = {}) {
  const auto scale = [factor](std::chrono::nanoseconds t) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(t.count()) * factor));
  };
  for (auto* t : {&base.rekey_after_time, &base.reject_after_time, &base.rekey_attempt_time,
                  &base.rekey_timeout, &base.keepalive_timeout, &base.max_jitter}) {
    *t = scale(*t);
  }
  return base;
}

}  // namespace zorlin::wg
