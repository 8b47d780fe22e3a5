#include "ipt/ipt.h"

#include <array>
#include <charconv>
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

namespace {

// iptables-restore splits its lines at blanks and reads quotes; a rule of the daemon's never needs
// either, so a word that would be read differently is refused rather than escaped.
bool PlainWord(std::string_view word) {
  return !word.empty() && word.find_first_of(" \t\r\n\"'\\#") == std::string_view::npos;
}

// The first line of the batch is the table's "*<table>"; rule i is on line i + 2.
constexpr std::size_t kFirstRuleLine = 2;

// Each rule is a few words; a thousand of them take iptables-restore well under a second, and
// even a slow host gets this much more than a single command's deadline for each.
constexpr std::chrono::milliseconds kRestorePerRule{1};

}  // namespace

Output IPTBL::Restore(const std::string& table,
                      const std::vector<std::vector<std::string>>& rules,
                      std::stop_token stop) const {
  if (!PlainWord(table)) return Output{{}, util::Errorf("Invalid table name: %s", table)};
  std::string batch = "*" + table + "\n";
  for (const auto& rule : rules) {
    for (std::size_t i = 0; i < rule.size(); ++i) {
      if (!PlainWord(rule[i])) {
        return Output{{}, util::Errorf("rule word %q cannot be given to iptables-restore", rule[i])};
      }
      if (i > 0) batch += ' ';
      batch += rule[i];
    }
    batch += '\n';
  }
  batch += "COMMIT\n";
  util::RunResult r = util::Run(
      iptables_ + "-restore", {"-w", "--noflush"},
      util::RunOptions{.deadline = deadline_ + kRestorePerRule * static_cast<long>(rules.size()),
                       .input = std::move(batch),
                       .stop = std::move(stop)});
  return Output{std::move(r.output), std::move(r.status)};
}

std::optional<std::size_t> RestoreFailedRule(std::string_view output, std::size_t count) {
  // Both forms end their number at a character that is not a digit.
  for (const std::string_view marker : {std::string_view("Error occurred at line: "),
                                        std::string_view("line ")}) {
    for (std::size_t at = output.find(marker); at != std::string_view::npos;
         at = output.find(marker, at + 1)) {
      const char* begin = output.data() + at + marker.size();
      const char* end = output.data() + output.size();
      std::size_t line = 0;
      const auto [stop, ec] = std::from_chars(begin, end, line);
      if (ec != std::errc() || stop == begin) continue;
      if (marker == "line " && std::string_view(stop, end).substr(0, 7) != " failed") continue;
      if (line < kFirstRuleLine || line - kFirstRuleLine >= count) return std::nullopt;
      return line - kFirstRuleLine;
    }
  }
  return std::nullopt;
}

const IPTBL& Default() {
  static const IPTBL instance;
  return instance;
}

}  // namespace zorlin::ipt
