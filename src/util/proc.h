#pragma once

// Child processes: an argument vector and no shell, empty standard input, standard output and
// standard error together in one buffer in the order written, the daemon's environment, and a
// deadline after which the child and its process group are killed.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::util {

struct RunResult {
  std::string output;  // whatever the child wrote, also on failure
  Status status;       // "exit status N", "signal: killed", or why it did not start
};

// Runs with no shorter deadline given: long enough for any host command that works.
inline constexpr std::chrono::seconds kRunDeadline{60};

// Runs `command` (an absolute path, or a bare name looked up in PATH) with `args` after it. Returns
// once the child has ended, with what it wrote until then; the deadline holds also for a child
// that closed its output early.
RunResult Run(const std::string& command, const std::vector<std::string>& args,
              std::chrono::nanoseconds deadline = kRunDeadline);

struct RunOptions {
  std::chrono::nanoseconds deadline = kRunDeadline;
  // The child's standard input, whole, for programs that take a batch there; none: empty.
  std::optional<std::string> input;
  // Once stopped, the child and its group are killed as at the deadline and the run fails with
  // an error carrying ECANCELED; a token stopped before the run starts nothing.
  std::stop_token stop;
};
RunResult Run(const std::string& command, const std::vector<std::string>& args,
              const RunOptions& options);

// The absolute path of an executable named `name` in PATH. Unlike a shell, empty and relative
// entries of PATH are skipped: they would name the working directory.
Result<std::string> LookPath(std::string_view name);

}  // namespace zorlin::util
