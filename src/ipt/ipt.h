#pragma once

// Runs the host's iptables with "-w" first and a 5-second deadline. Callers build the words and
// log; this wrapper does neither.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/proc.h"

namespace zorlin::ipt {

struct Output {
  std::string output;  // combined stdout and stderr, also on failure
  util::Status status;
};

class IPTBL {
public:
  // `iptables` is an absolute path or a bare name looked up in PATH at each run.
  explicit IPTBL(std::string iptables = "iptables",
                 std::chrono::nanoseconds deadline = std::chrono::seconds(5))
      : iptables_(std::move(iptables)), deadline_(deadline) {}

  const std::string& Command() const { return iptables_; }

  Output Do(const std::vector<std::string>& words) const;
  util::Status CreateChain(const std::string& table, const std::string& chain) const;
  util::Status CheckChain(const std::string& table, const std::string& chain) const;
  Output ListChain(const std::string& table, const std::string& chain) const;
  util::Status FlushChain(const std::string& table, const std::string& chain) const;
  util::Status DeleteChain(const std::string& table, const std::string& chain) const;
  util::Status RenameChain(const std::string& table, const std::string& old_chain,
                           const std::string& new_chain) const;

  // Adds the rules to the table in one run of the iptables-restore beside this iptables
  // ("-w --noflush"): all of them in their order or, when one fails, none. Each rule is the words
  // Do would take after "-t" <table>, such as "-A" <chain> ... ; it names only chains that exist,
  // since declaring one in the batch would flush it. Its deadline grows with the number of rules.
  // A stop kills the run.
  Output Restore(const std::string& table, const std::vector<std::vector<std::string>>& rules,
                 std::stop_token stop = {}) const;

private:
  std::string iptables_;
  std::chrono::nanoseconds deadline_;
};

// The index in Restore's `rules` of the rule a failed run's output names, if it names one of
// them: "line N failed" of a rule the kernel refused, "Error occurred at line: N" of one the
// program could not read. `count` is how many rules the run had.
std::optional<std::size_t> RestoreFailedRule(std::string_view output, std::size_t count);

// The ready default instance, running "iptables" from PATH.
const IPTBL& Default();

}  // namespace zorlin::ipt
