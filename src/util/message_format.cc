#include "util/message_format.h"

#include "util/utf8.h"

#include <fmt/format.h>

#include <cstdlib>

namespace zorlin::util {

namespace {

// Go's fmtFrac: the fraction digits of v / 10^prec without trailing zeros.
std::string FracDigits(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    const char* unit = "";
    if (u < 1000) {
      return fmt::format("{}{}ns", neg ? "-" : "", u);
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    const std::string frac = FracDigits(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    const std::string frac = FracDigits(u, 9);
    out = fmt::format("{}{}s", u % 60, frac);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m{}", u % 60, out);
      u /= 60;
      if (u > 0) out = fmt::format("{}h{}", u, out);
    }
  }
  return neg ? "-" + out : out;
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
    case 'd': out += "%!d(string="; out += s; out += ')'; break;
    default: out += s;
  }
}

void PrintInt(std::string& out, long long v, char verb) {
  switch (verb) {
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
    default: out += fmt::format("{}", v);
  }
}

void PrintUint(std::string& out, unsigned long long v, char verb) {
  out += verb == 'x' ? fmt::format("{:x}", v) : fmt::format("{}", v);
}

void PrintDouble(std::string& out, double v, char /*verb*/) { out += fmt::format("{}", v); }

void PrintBool(std::string& out, bool v, char /*verb*/) { out += v ? "true" : "false"; }

std::string Format(std::string_view tmpl, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c != '%') {
      out += c;
      continue;
    }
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
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    args[next++].Print(out, verb, plus);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      args[k].Print(out, 'v', false);
    }
    out += ')';
  }
  return out;
}

}  // namespace detail
}  // namespace zorlin::util
