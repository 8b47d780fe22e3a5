#pragma once

// Child processes: an argument vector and no shell, empty standard input, standard output and
// standard error together in one buffer in the order written, the daemon's environment, and an
// optional deadline after which the child is killed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::util {

struct RunResult {
  std::string output;  // whatever the child wrote, also on failure
  Status status;       // "exit status N", "signal: killed", or why it did not start
};

// Runs `command` (an absolute path, or a bare name looked up in PATH) with `args` after it.
RunResult Run(const std::string& command, const std::vector<std::string>& args,
              std::optional<std::chrono::nanoseconds> deadline = std::nullopt);

// The absolute path of an executable named `name` in PATH, as a shell would find it.
Result<std::string> LookPath(std::string_view name);

}  // namespace zorlin::util
