#include "ipt/ipt.h"

#include <array>
#include <string_view>

#include "util/message_format.h"

namespace zorlin::ipt {

Output IPTBL::Do(const std::vector<std::string>& words) const {
  std::vector<std::string> args;
  args.reserve(words.size() + 1);
  // Wait for the packet-filter lock another iptables holds instead of failing at once.
  args.emplace_back("-w");
  args.insert(args.end(), words.begin(), words.end());
  util::RunResult r = util::Run(iptables_, args, deadline_);
  return Output{std::move(r.output), std::move(r.status)};
}

util::Status IPTBL::CreateChain(const std::string& table, const std::string& chain) const {
  if (chain.empty()) return util::Fail("empty chain name");
  static constexpr std::array<std::string_view, 4> kTables = {"nat", "raw", "filter", "mangle"};
  bool known = false;
  for (const auto t : kTables) known = known || t == table;
  if (!known) return util::Errorf("Invalid table name: %s", table);

  Output out = Do({"-t", table, "-N", chain});
  if (out.status) return {};
  if (out.output.empty()) return out.status;
  return util::Errorf("%s: %s", out.status.error(), out.output);
}

// "-n" keeps the listing numeric: without it iptables looks up a name for every address in the
// chain, and with a silent name server each listing runs into the deadline, so a teardown took
// the chain for missing and left it behind.
util::Status IPTBL::CheckChain(const std::string& table, const std::string& chain) const {
  return Do({"-t", table, "-L", chain, "-n"}).status;
}

Output IPTBL::ListChain(const std::string& table, const std::string& chain) const {
  return Do({"-t", table, "-L", chain, "-n"});
}

util::Status IPTBL::FlushChain(const std::string& table, const std::string& chain) const {
  // Listing first tells a missing chain apart before anything is changed.
  if (auto s = CheckChain(table, chain); !s) return s;
  return Do({"-t", table, "-F", chain}).status;
}

util::Status IPTBL::DeleteChain(const std::string& table, const std::string& chain) const {
  if (auto s = FlushChain(table, chain); !s) return s;
  return Do({"-t", table, "-X", chain}).status;
}

util::Status IPTBL::RenameChain(const std::string& table, const std::string& old_chain,
                                const std::string& new_chain) const {
  return Do({"-t", table, "-E", old_chain, new_chain}).status;
}

const IPTBL& Default() {
  static const IPTBL instance;
  return instance;
}

}  // namespace zorlin::ipt
