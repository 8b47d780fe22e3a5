// The escapers: each makes a value safe for one context of the page (element text, attribute
// values, URLs and their parts, JS values, strings and regular expressions, CSS values and
// strings, srcset lists), and an action's value goes through its steps in order.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/template_html.h"
#include "util/template_html_context.h"

namespace zorlin::util::template_internal {

namespace {

// Fixed text written in place of a value that an escaper rejects outright; URL and srcset escapers
// prefix it with "#" so it stays a fragment-only link.
constexpr std::string_view kFailsafe = "ZgotmplZ";

// Escapes element text, RCDATA and quoted attribute values. A NUL becomes U+FFFD, and '+' is
// escaped along with the quotes and markup characters.
void AppendHtml(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\0': out += "\uFFFD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// Unquoted attribute values end at any blank, quote, '=', '<', '>' or backtick, so each of these
// is written as a character reference. For example, " a" becomes "&#32;a".
void AppendHtmlNospace(std::string& out, std::string_view s) {
  if (s.empty()) {
    // An empty unquoted value would let the next attribute's name become this one's value.
    out += kFailsafe;
    return;
  }
  for (char c : s) {
    switch (c) {
      case '\0': out += "&#xfffd;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\v': out += "&#11;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case ' ': out += "&#32;"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '=': out += "&#61;"; break;
      case '>': out += "&gt;"; break;
      case '`': out += "&#96;"; break;
      default: out += c;
    }
  }
}

// A value with no colon, or with a '/' before its first colon, is taken as relative and allowed.
// Otherwise the scheme before the colon must be http, https or mailto in any letter case, so
// "JavaScript:x" is refused.
bool IsSafeUrl(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // a relative path with a colon
  return EqualFold(scheme, "http") || EqualFold(scheme, "https") || EqualFold(scheme, "mailto");
}

// Percent-encodes what may not stand in a URL. Normalising keeps the reserved characters and
// valid escapes, so a URL keeps its meaning; otherwise only the unreserved ones stay.
void AppendUrl(std::string& out, std::string_view s, bool normalize) {
  // Bytes are encoded one at a time, so a multi-byte UTF-8 character becomes several escapes. For
  // example, '/' (0x2f) becomes "%2f" when not normalising.
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool keep = IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep && normalize) {
      // A '%' is kept only when two hex digits follow it: "%41" stays as it is, but "%4" becomes
      // "%254".
      keep = std::string_view("!#$&*+,/:;=?@[]").find(c) != std::string_view::npos ||
             (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]));
    }
    if (keep) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

// The escapes shared by JS strings, template literals and regular expressions: everything HTML
// or the script's end could read, quotes, and the line terminators.
void AppendJs(std::string& out, std::string_view s, std::string_view backslashed,
              std::string_view hexed) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex4 = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
  };
  // The checks run in order, so a control byte or quote is escaped before the `backslashed` and
  // `hexed` sets are consulted. Those sets only add escapes on top of the shared ones.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20) {
      hex4(b);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/') {
      out += "\\/";
    } else if (std::string_view("\"'`&+<>").find(c) != std::string_view::npos ||
               hexed.find(c) != std::string_view::npos) {
      hex4(b);
    } else if (backslashed.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (b == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      hex4(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

// Used where a JS expression is expected: the value becomes a double-quoted string literal, so it
// is always data, never code.
void AppendJsValue(std::string& out, std::string_view s) {
  out += '"';
  AppendJs(out, s, {}, {});
  out += '"';
}

void AppendJsRegexp(std::string& out, std::string_view s) {
  if (s.empty()) {
    // An empty regular expression would read as the start of a comment.
    out += "(?:)";
    return;
  }
  // Regular-expression metacharacters are backslashed so the value matches literally; for example,
  // "a.b" becomes "a\.b".
  AppendJs(out, s, "$()*-.?[]^{|}", {});
}

void AppendCssString(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    std::string_view repl;
    switch (c) {
      case '\0': repl = "\\0"; break;
      case '\t': repl = "\\9"; break;
      case '\n': repl = "\\a"; break;
      case '\f': repl = "\\c"; break;
      case '\r': repl = "\\d"; break;
      case '"': repl = "\\22"; break;
      case '&': repl = "\\26"; break;
      case '\'': repl = "\\27"; break;
      case '(': repl = "\\28"; break;
      case ')': repl = "\\29"; break;
      case '+': repl = "\\2b"; break;
      case '/': repl = "\\2f"; break;
      case ':': repl = "\\3a"; break;
      case ';': repl = "\\3b"; break;
      case '<': repl = "\\3c"; break;
      case '>': repl = "\\3e"; break;
      case '\\': repl = "\\\\"; break;
      case '{': repl = "\\7b"; break;
      case '}': repl = "\\7d"; break;
      default: out += c; continue;
    }
    out += repl;
    // A hex escape runs on into following hex digits or a blank unless one ends it.
    if (repl != "\\\\" && (i + 1 == s.size() || IsHex(s[i + 1]) || IsHtmlSpace(s[i + 1]))) {
      out += ' ';
    }
  }
}

void AppendCssValue(std::string& out, std::string_view s) {
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The explicit length 16 also takes in the literal's terminating NUL, so a NUL byte is refused
    // along with the fifteen listed characters.
    if (std::string_view("\"'()/;@[\\]`{}<>", 16).find(c) != std::string_view::npos) {
      out += kFailsafe;
      return;
    }
    if (c == '-' && i != 0 && s[i - 1] == '-') {
      out += kFailsafe;
      return;
    }
    // Only ASCII name characters are collected and then lowercased, so "Expression" is caught. A
    // hyphen is collected as well, so the check sees "moz-binding" as written.
    if (static_cast<unsigned char>(c) < 0x80 && IsCssNameChar(c)) id += c;
  }
  id = Lower(id);
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

// One srcset entry is a URL, then descriptors of blanks, letters and digits only. For example, "
// a.png 2x" keeps its blanks and descriptor around the normalised URL. "a.png 1.5x" fails on the
// '.', and the whole entry is replaced.
void AppendSrcsetElement(std::string& out, std::string_view s) {
  size_t start = 0;
  while (start < s.size() && IsHtmlSpace(s[start])) ++start;
  size_t end = start;
  while (end < s.size() && !IsHtmlSpace(s[end])) ++end;
  const std::string_view url = s.substr(start, end - start);
  const bool metadata_ok = std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end), s.end(),
                                       [](char c) { return IsHtmlSpace(c) || IsAsciiAlnum(c); });
  if (IsSafeUrl(url) && metadata_ok) {
    out += s.substr(0, start);
    AppendUrl(out, url, true);
    out += s.substr(end);
    return;
  }
  out += "#";
  out += kFailsafe;
}

void AppendSrcset(std::string& out, std::string_view s) {
  size_t from = 0;
  while (true) {
    const size_t comma = s.find(',', from);
    // When no comma is left, the length passed is npos, which takes the rest of the string.
    // "a.png, b.png 2x" is therefore checked as two entries and joined again with ','.
    AppendSrcsetElement(out, s.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (comma == std::string_view::npos) return;
    out += ',';
    from = comma + 1;
  }
}

void AppendStep(std::string& out, Escaper step, std::string_view s) {
  switch (step) {
    case Escaper::kHtml: AppendHtml(out, s); break;
    case Escaper::kHtmlNospace: AppendHtmlNospace(out, s); break;
    // The filter only accepts or replaces the whole value; any encoding is left to the later
    // kUrlNormalize step.
    case Escaper::kUrlFilter: out += IsSafeUrl(s) ? s : std::string("#") + std::string(kFailsafe); break;
    case Escaper::kUrlNormalize: AppendUrl(out, s, true); break;
    case Escaper::kUrlEscape: AppendUrl(out, s, false); break;
    case Escaper::kJsValue: AppendJsValue(out, s); break;
    case Escaper::kJsString: AppendJs(out, s, {}, {}); break;
    case Escaper::kJsTemplate: AppendJs(out, s, {}, "${}"); break;
    case Escaper::kJsRegexp: AppendJsRegexp(out, s); break;
    case Escaper::kCssValue: AppendCssValue(out, s); break;
    case Escaper::kCssString: AppendCssString(out, s); break;
    case Escaper::kSrcset: AppendSrcset(out, s); break;
  }
}

}  // namespace

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, std::string_view value) {
  if (escapers.empty()) {
    out += value;
    return;
  }
  // Every step but the last writes into a scratch string that feeds the next. Only the last
  // appends to `out`, so `out` receives nothing until the chain is done. For example,
  // "javascript:x" becomes "#ZgotmplZ" after kUrlFilter, which kUrlNormalize keeps unchanged.
  std::string current(value), next;
  for (size_t i = 0; i + 1 < escapers.size(); ++i) {
    next.clear();
    AppendStep(next, escapers[i], current);
    std::swap(current, next);
  }
  AppendStep(out, escapers.back(), current);
}

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, bool value) {
  const std::string_view text = value ? "true" : "false";
  if (!escapers.empty() && escapers.front() == Escaper::kJsValue) {
    // A boolean stays a boolean in script, kept apart from the tokens around it.
    std::vector<Escaper> rest(escapers.begin() + 1, escapers.end());
    // The blanks keep "true" from running into a neighbouring identifier in script. If kJsValue
    // was the only step, the text " true " is written unescaped.
    AppendEscaped(out, rest, " " + std::string(text) + " ");
    return;
  }
  // Outside script a boolean is just the text "true" or "false", escaped like any string.
  AppendEscaped(out, escapers, text);
}

}  // namespace zorlin::util::template_internal
