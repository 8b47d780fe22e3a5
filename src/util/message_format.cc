/*
 * Renders values for the daemon's printf-like templates in Go's style: durations as Go prints
 * them, strings quoted with escapes or in hex, and %q of an integer as a quoted character.
 * FormatTo walks the template and hands each verb to the next argument's Print. A missing verb, a
 * missing argument or surplus arguments are marked inline rather than failing.
 */
#include "util/message_format.h"

#include "util/utf8.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>

namespace zorlin::util {

namespace {

// Go's fmtFrac: the fraction digits of v / 10^prec without trailing zeros, written backwards
// from `w`; v is left with the integer part.
char* FracDigits(char* w, std::uint64_t& v, int prec) {
  // Printing turns on at the first nonzero digit from the right, so trailing zeros are skipped:
  // v=1500 with prec=3 writes ".5" and leaves v=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

// Go's fmtInt: v in decimal, written backwards from `w`.
char* IntDigits(char* w, std::uint64_t v) {
  // A do-while, so zero still writes "0".
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  const bool neg = ns < 0;
  // Negating ns+1 and then adding one gives the magnitude even for the most negative value, whose
  // plain negation would overflow.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // Written from the end, as the largest duration is at most 2562047h47m16.854775808s.
  char buf[40];
  char* const end = buf + sizeof buf;
  char* w = end;
  *--w = 's';
  // Below one second the size picks the unit: 999 ns prints 999ns, 1500 ns prints 1.5µs, and
  // 2500000 ns prints 2.5ms.
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      *--w = '\xb5';  // U+00B5, the micro sign, in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FracDigits(w, u, prec);
    w = IntDigits(w, u);
  } else {
    // From one second up, nine fraction digits of seconds come first, then minutes and hours only
    // while something is left; 3723500000000 ns gives 1h2m3.5s.
    w = FracDigits(w, u, 9);
    w = IntDigits(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = IntDigits(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = IntDigits(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, static_cast<std::size_t>(end - w));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const std::size_t n = ValidRuneLength(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          AppendRune(out, r);
        }
    }
  }
  out += '"';
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

namespace detail {

void PrintString(std::string& out, std::string_view s, char verb, bool /*plus*/) {
  switch (verb) {
    case 'q': out += Quote(s); break;
    case 'x': out += Hex(s); break;
    // A string under %d is shown as a wrong verb, e.g. %!d(string=abc).
    case 'd': out += "%!d(string="; out += s; out += ')'; break;
    default: out += s;
  }
}

void PrintInt(std::string& out, long long v, char verb) {
  switch (verb) {
    // A negative value prints as a sign and its magnitude, so -255 becomes -ff; negating as
    // unsigned keeps the most negative value from overflowing.
    case 'x': out += v < 0 ? fmt::format("-{:x}", -static_cast<unsigned long long>(v)) : fmt::format("{:x}", v); break;
    case 'q': {
      // A quoted character, as Go prints a rune: 'x'.
      std::string r;
      AppendRune(r, static_cast<char32_t>(v));
      out += '\'';
      out += r;
      out += '\'';
      break;
    }
    default: {
      const fmt::format_int text(v);
      out.append(text.data(), text.size());
    }
  }
}

void PrintUint(std::string& out, unsigned long long v, char verb) {
  if (verb == 'x') {
    fmt::format_to(std::back_inserter(out), "{:x}", v);
    return;
  }
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

void PrintDouble(std::string& out, double v, char /*verb*/) { out += fmt::format("{}", v); }

void PrintBool(std::string& out, bool v, char /*verb*/) { out += v ? "true" : "false"; }

std::string Format(std::string_view tmpl, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  FormatTo(out, tmpl, args);
  return out;
}

void FormatTo(std::string& out, std::string_view tmpl, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // The text between verbs goes in one piece.
    const std::size_t verb_at = tmpl.find('%', i);
    // When the % is not at i, the literal text before it goes out first; with no % left, the rest
    // of the template ends the loop.
    if (verb_at != i) {
      out.append(tmpl.substr(i, verb_at - i));
      if (verb_at == std::string_view::npos) break;
      i = verb_at;
    }
    // A lone % at the very end prints %!(NOVERB).
    if (i + 1 >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = tmpl[++i];
    bool plus = false;
    if (verb == '+' && i + 1 < tmpl.size()) {
      plus = true;
      verb = tmpl[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Each verb takes one argument in order; with none left, "%d" prints %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].Print(out, verb, plus);
  }
  // Leftover arguments are printed with verb v, separated by commas, inside %!(EXTRA ...).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].Print(out, 'v', false);
    }
    out += ')';
  }
}

}  // namespace detail
}  // namespace zorlin::util
