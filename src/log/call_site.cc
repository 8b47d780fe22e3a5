#include "log/call_site.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace zorlin::log {

namespace {

// Splits "a::b<c::d>::e" at the top-level "::".
std::vector<std::string_view> SplitScopes(std::string_view name) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (c == ':' && depth == 0 && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "void zorlin::connector::pollConfigTask(const Config&)" -> "connector.pollConfigTask".
std::string QualifiedFunction(std::string_view f) {
  // A template's arguments: GCC writes " [with T = int]", clang " [T = int]".
  if (const auto p = f.find(" ["); p != std::string_view::npos) f = f.substr(0, p);
  // A lambda reports as its enclosing function: "f()::<lambda(int)>" from GCC,
  // "f()::(anonymous class)::operator()(int) const" from clang.
  for (std::string_view lambda : {"::<lambda", "::(anonymous class)::operator()"}) {
    if (const auto p = f.find(lambda); p != std::string_view::npos) f = f.substr(0, p);
  }
  if (const auto close = f.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (f[i] == ')') {
        ++depth;
      } else if (f[i] == '(' && --depth == 0) {
        f = f.substr(0, i);
        break;
      }
    }
  }

  // Operator names carry spaces and angle brackets of their own; keep them whole.
  std::string_view op;
  for (std::size_t p = f.find("operator"); p != std::string_view::npos;
       p = f.find("operator", p + 1)) {
    const bool starts = p == 0 || f[p - 1] == ':' || f[p - 1] == ' ';
    const bool ends = p + 8 == f.size() || !IsIdentChar(f[p + 8]);
    if (starts && ends) {
      op = f.substr(p);
      f = f.substr(0, p);
      f = f.ends_with("::") ? f.substr(0, f.size() - 2) : std::string_view();
      break;
    }
  }

  // Drop the return type and specifiers in front: the last blank outside brackets.
  int depth = 0;
  for (std::size_t i = f.size(); i-- > 0;) {
    const char c = f[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if (c == '<' || c == '(') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      f = f.substr(i + 1);
      break;
    }
  }

  std::vector<std::string_view> scopes;
  if (!f.empty()) {
    for (std::string_view part : SplitScopes(f)) {
      if (const auto p = part.find_first_of("<("); p != std::string_view::npos) {
        part = part.substr(0, p);
      }
      if (part.empty() || part == "{anonymous}" || part == "(anonymous namespace)") continue;
      scopes.push_back(part);
    }
  }
  if (!op.empty()) scopes.push_back(op);
  if (scopes.empty()) return "unknown";
  if (scopes.size() > 2 && scopes.front() == "zorlin") scopes.erase(scopes.begin());
  std::string out = scopes.size() == 1 ? "main." : "";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += '.';
    out += scopes[i];
  }
  return out;
}

// Call sites are few and their names never change, so each is parsed once and kept for the life
// of the process: records point at the kept name. The lock-free table serves the common case;
// a call site whose probe window is taken goes to a locked overflow map.
class SourceCache {
public:
  std::string_view Find(const std::source_location& loc) {
    const auto key = reinterpret_cast<std::uintptr_t>(loc.function_name());
    const std::size_t start = (key >> 4) ^ (loc.line() * 2654435761u);
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
      auto& slot = slots_[(start + probe) % kSlots];
      Entry* entry = slot.load(std::memory_order_acquire);
      if (entry == nullptr) {
        auto* fresh = new Entry{loc.function_name(), loc.line(), SourceName(loc)};
        if (slot.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) {
          return fresh->name;
        }
        delete fresh;  // lost the race; `entry` now holds the winner
      }
      if (entry->function == loc.function_name() && entry->line == loc.line()) {
        return entry->name;
      }
    }
    std::lock_guard lock(overflow_mu_);
    auto [it, fresh] = overflow_.try_emplace({loc.function_name(), loc.line()});
    if (fresh) it->second = SourceName(loc);
    return it->second;
  }

private:
  struct Entry {
    const char* function;
    std::uint_least32_t line;
    std::string name;
  };
  static constexpr std::size_t kSlots = 2048;
  static constexpr std::size_t kProbes = 8;
  std::array<std::atomic<Entry*>, kSlots> slots_{};
  std::mutex overflow_mu_;
  std::map<std::pair<const char*, std::uint_least32_t>, std::string> overflow_;
};

SourceCache& TheSourceCache() {
  static SourceCache* const cache = new SourceCache;
  return *cache;
}

}  // namespace

std::string FunctionName(std::string_view signature) { return QualifiedFunction(signature); }

std::string SourceName(const std::source_location& loc) {
  return fmt::format("{}:{}", QualifiedFunction(loc.function_name()), loc.line());
}

std::string_view InternedSourceName(const std::source_location& loc) {
  return TheSourceCache().Find(loc);
}

}  // namespace zorlin::log
