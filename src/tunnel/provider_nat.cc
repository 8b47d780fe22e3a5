// The connector's two NAT chains, hooked into PREROUTING and POSTROUTING so that all of its
// rules can be removed as a whole, and the clean-up of rules that older versions put directly
// into PREROUTING.

#include <string_view>

#include "ipt/listing.h"
#include "log/log.h"
#include "tunnel/provider_impl.h"
#include "util/message_format.h"

namespace zorlin::tunnel {

namespace {

// Older versions named the tunnel interface in rules of the built-in chain itself.
constexpr std::string_view kObsoleteInterface = "wg1";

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

  for (const auto& rule : ipt::RuleDeletions(listing.output, kObsoleteInterface)) {
    std::vector<std::string> args = {"-t", "nat", "-D"};
    args.insert(args.end(), rule.begin(), rule.end());
    ipt::Output out = ipter_->Do(args);
    if (!out.status) log::Error("out=%s, err=%s", out.output, out.status.error());
  }
}

}  // namespace zorlin::tunnel
