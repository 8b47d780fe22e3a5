/*
 * Scans an `iptables -S` listing one line at a time, keeps the lines that mention the interface as
 * a whole token, splits each into blank-separated words, and turns every appended rule ("-A chain
 * ...") into the arguments that delete it by dropping the leading "-A". Name matching and word
 * splitting are separate helpers, so a line is split only after it names the interface.
 */
#include "ipt/listing.h"

#include <cctype>

namespace zorlin::ipt {

namespace {

// Characters that may continue an interface name, with iptables' "+" wildcard.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
         c == '+';
}

bool NamesInterface(std::string_view line, std::string_view name) {
  if (name.empty()) return false;
  // Every occurrence is tried, not just the first. For line "-A F -i wg10 -o wg1 -j X" and name
  // "wg1", the first hit inside "wg10" fails because '0' continues a name; the next hit, "wg1"
  // followed by a blank, matches.
  for (std::size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    const bool starts = at == 0 || !IsNameChar(line[at - 1]);
    const bool ends = end == line.size() || !IsNameChar(line[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (at > start) words.emplace_back(line.substr(start, at - start));
  }
  return words;
}

}  // namespace

std::vector<std::vector<std::string>> RuleDeletions(std::string_view listing,
                                                    std::string_view name) {
  std::vector<std::vector<std::string>> out;
  while (!listing.empty()) {
    const std::size_t eol = listing.find('\n');
    const std::string_view line = listing.substr(0, eol);
    // The last line may lack a newline: eol is npos, substr takes the rest and the listing becomes
    // empty, which ends the loop.
    listing = eol == std::string_view::npos ? std::string_view() : listing.substr(eol + 1);
    if (!NamesInterface(line, name)) continue;
    std::vector<std::string> words = Words(line);
    // Only appended rules can be deleted by their own words.
    if (words.size() < 2 || words[0] != "-A") continue;
    // Leaves the chain as the first word, the order -D takes.
    words.erase(words.begin());
    out.push_back(std::move(words));
  }
  return out;
}

}  // namespace zorlin::ipt
