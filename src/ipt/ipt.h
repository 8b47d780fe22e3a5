#pragma once

// Runs the host's iptables with "-w" first and a 5-second deadline. Callers build the words and
// log; this wrapper does neither.

#include <chrono>
#include <string>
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

private:
  std::string iptables_;
  std::chrono::nanoseconds deadline_;
};

// The ready default instance, running "iptables" from PATH.
const IPTBL& Default();

}  // namespace zorlin::ipt
