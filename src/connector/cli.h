#pragma once

// The command line `connector [OPTIONS] [stop-net]`. Parsing is a pure function from the argument
// vector to either a run to carry out or an exit with its texts, so every edge case is testable
// without a process.

#include <optional>
#include <string>
#include <vector>

namespace zorlin::connector {

inline constexpr const char* kVersion = "1.3.0";

// The 40-hex source revision baked in at build time.
const char* SourceRevision();

// "Zorlin Connector v1.3.0 Rev <revision>\n"
std::string VersionLine();

// The usage text for `program` (argv[0] as invoked).
std::string UsageText(const std::string& program);

enum class RunKind { kDaemon, kStopNet };

struct ParseResult {
  // Set when the process goes on; otherwise it ends with `exit_code` after writing the texts.
  std::optional<RunKind> run;
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

ParseResult ParseCommandLine(const std::vector<std::string>& argv);

}  // namespace zorlin::connector
