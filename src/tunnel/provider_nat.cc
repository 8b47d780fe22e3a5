// The connector's two NAT chains, hooked into PREROUTING and POSTROUTING so that all of its
// rules can be removed as a whole, and the clean-up of rules that older versions put directly
// into PREROUTING.

#include <cctype>
#include <sstream>
#include <string_view>

#include "log/log.h"
#include "tunnel/provider_impl.h"
#include "util/gofmt.h"

namespace zorlin::tunnel {

namespace {

// Older versions named the tunnel interface in rules of the built-in chain itself.
constexpr std::string_view kObsoleteMarker = "wg1";

// Characters that may continue an interface name, with iptables' "+" wildcard: "wg10", "awg1" and
// "wg1+" name other interfaces, which other programs' rules may use.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
         c == '+';
}

bool NamesObsoleteInterface(std::string_view line) {
  for (std::size_t at = line.find(kObsoleteMarker); at != std::string_view::npos;
       at = line.find(kObsoleteMarker, at + 1)) {
    const std::size_t end = at + kObsoleteMarker.size();
    const bool starts = at == 0 || !IsNameChar(line[at - 1]);
    const bool ends = end == line.size() || !IsNameChar(line[end]);
    if (starts && ends) return true;
  }
  return false;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

util::Status provider::InitIPTables() {
  if (!ipter_) return {};
  if (auto s = ipter_->CreateChain("nat", kPostChain); !s) return s;
  if (auto s = ipter_->CreateChain("nat", kPreChain); !s) return s;

  const std::vector<std::vector<std::string>> jumps = {
      {"-t", "nat", "-A", "POSTROUTING", "-j", kPostChain},
      {"-t", "nat", "-A", "PREROUTING", "-j", kPreChain},
  };
  for (const auto& jump : jumps) {
    ipt::Output out = ipter_->Do(jump);
    if (!out.status) {
      log::Error("args=%+v, output=%s", jump, out.output);
      return out.status;
    }
  }
  return {};
}

void provider::RemoveObsoleteIptablesRules() {
  if (!ipter_) return;
  ipt::Output listing = ipter_->Do({"-t", "nat", "-S", "PREROUTING"});
  if (!listing.status) {
    log::Error("failed to list rules in nat table, PREROUTING chain: err=%s",
               listing.status.error());
    return;
  }

  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (!NamesObsoleteInterface(line)) continue;
    std::vector<std::string> words = Words(line);
    // Only appended rules can be deleted by their own words; policy and chain lines stay.
    if (words.size() < 2 || words[0] != "-A") continue;
    words[0] = "-D";
    std::vector<std::string> args = {"-t", "nat"};
    args.insert(args.end(), words.begin(), words.end());
    ipt::Output out = ipter_->Do(args);
    if (!out.status) log::Error("out=%s, err=%s", out.output, out.status.error());
  }
}

}  // namespace zorlin::tunnel
