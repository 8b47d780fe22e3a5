#pragma once

// Reading the rule listing that `iptables -S` prints.

#include <string>
#include <string_view>
#include <vector>

namespace zorlin::ipt {

// The `-D` arguments (chain, then the rule's own words) of every appended rule in `listing` that
// names the interface `name` as a whole word: "wg10", "awg1" and "wg1+" are other interfaces.
// Policy and chain lines are never among them. Words are split on blanks as the listing stands.
std::vector<std::vector<std::string>> RuleDeletions(std::string_view listing,
                                                    std::string_view name);

}  // namespace zorlin::ipt
