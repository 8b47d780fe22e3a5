#pragma once

// The opt-in health and metrics endpoint, wired to the rest of the daemon. Its one setting,
// `metrics_address` in the configuration file, is read beside the configuration record rather
// than into it, so the record, its log line and everything else the daemon prints stay as they
// are when it is set.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "connector/config.h"
#include "metrics/server.h"
#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::connector {

inline constexpr const char* kMetricsAddressKey = "metrics_address";

// The value of `metrics_address`, untrimmed; none when the key is missing, empty or null.
util::Result<std::optional<std::string>> ReadMetricsAddress(
    const std::filesystem::path& path = kConfigPath);

// Starts the endpoint when the file asks for it; none when it does not or when it cannot start
// (logged here: the tunnel is worth more than its monitoring, so the daemon carries on).
std::unique_ptr<metrics::Server> StartMetricsEndpoint(tunnel::Provider* provider,
                                                      std::chrono::steady_clock::duration poll_period,
                                                      const std::filesystem::path& path = kConfigPath);

}  // namespace zorlin::connector
