#include "util/template_html.h"

#include <algorithm>
#include <cstdio>
#include <utility>

// The page is followed the way a browser reads it: a small state machine walks the static text
// of the template, and each action is escaped for the state it stands in. The rules are those of
// a contextual HTML template engine: element text and attribute values are HTML-escaped, URLs
// are filtered and percent-encoded, script values become quoted JS strings, style values must be
// plain CSS words. A value where no escaping makes it safe (a tag or attribute name, a comment)
// is an execution error at that action, so everything before it is still written.

namespace zorlin::util::template_internal {

namespace {

enum class State : uint8_t {
  kText,
  kTagOpen,  // "<" or "</" ended the text just before an action: the action would be a tag name
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHtmlComment,
  kRcdata,  // <textarea> and <title> content
  kAttr,
  kUrl,
  kSrcset,
  kJs,
  kJsDqStr,
  kJsSqStr,
  kJsTmplLit,
  kJsRegexp,
  kJsBlockCmt,
  kJsLineCmt,
  kCss,
  kCssDqStr,
  kCssSqStr,
  kCssDqUrl,
  kCssSqUrl,
  kCssUrl,
  kCssBlockCmt,
  kCssLineCmt,
  kError,
};

constexpr const char* kStateNames[] = {
    "text",         "tag name",       "tag",          "attribute name",  "after attribute name",
    "before value", "HTML comment",   "RCDATA",       "attribute",       "URL",
    "srcset",       "JS",             "JS string",    "JS string",       "JS template literal",
    "JS regexp",    "JS comment",     "JS comment",   "CSS",             "CSS string",
    "CSS string",   "CSS URL",        "CSS URL",      "CSS URL",         "CSS comment",
    "CSS comment",  "error",
};

enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class UrlPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kScript, kStyle, kUrl, kSrcset };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  // One entry per template literal whose ${…} the JS state is in: the braces open inside it.
  std::vector<int> braces;
  std::string pending;  // kTagOpen: the "<" or "</" not yet followed by a name
  std::string error;    // kError: why

  bool operator==(const Context&) const = default;

  std::string Describe() const {
    std::string out = kStateNames[static_cast<int>(state)];
    if (delim != Delim::kNone) out += " in an attribute value";
    if (element != Element::kNone) {
      static constexpr const char* kElements[] = {"", "script", "style", "textarea", "title"};
      out += std::string(" inside <") + kElements[static_cast<int>(element)] + ">";
    }
    return out;
  }
};

Context ErrorContext(std::string message) {
  Context c;
  c.state = State::kError;
  c.error = std::move(message);
  return c;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsJsIdentPart(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsCssNameChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsHtmlSpace(s[i])) ++i;
  return i;
}

// Quoted like Go's %q, cut to `limit` bytes, for the texts of malformed-HTML errors.
std::string Quote(std::string_view s, size_t limit = 32) {
  std::string out = "\"";
  for (char ch : s.substr(0, limit)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

Element ElementNamed(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "script") return Element::kScript;
  if (n == "style") return Element::kStyle;
  if (n == "textarea") return Element::kTextarea;
  if (n == "title") return Element::kTitle;
  return Element::kNone;
}

State ContentState(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJs;
    case Element::kStyle:
      return State::kCss;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRcdata;
    case Element::kNone:
      break;
  }
  return State::kText;
}

State AttrStartState(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJs;
    case Attr::kStyle:
      return State::kCss;
    case Attr::kUrl:
      return State::kUrl;
    case Attr::kSrcset:
      return State::kSrcset;
    case Attr::kNone:
      break;
  }
  return State::kAttr;
}

// What an attribute's value holds, from its name: the URL-valued attributes of HTML, event
// handlers, style, and custom attributes whose names say they hold a URL.
Attr AttrKind(std::string name) {
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (const size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return Attr::kUrl;
    name = name.substr(colon + 1);
  }
  static constexpr std::string_view kUrlAttrs[] = {
      "action",   "archive", "background", "cite",   "classid", "codebase", "data",
      "formaction", "href",  "icon",       "longdesc", "manifest", "poster", "profile",
      "src",      "usemap",  "xmlns"};
  for (std::string_view u : kUrlAttrs) {
    if (name == u) return Attr::kUrl;
  }
  if (name == "srcset") return Attr::kSrcset;
  if (name == "style") return Attr::kStyle;
  if (name.starts_with("on")) return Attr::kScript;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return Attr::kUrl;
  }
  return Attr::kNone;
}

// Decodes the character references an attribute value may use, so that the JS, CSS or URL in
// it is followed as the browser will see it. Unknown references stay as they are.
std::string UnescapeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"},
      {"sol;", "/"}, {"colon;", ":"}, {"lpar;", "("}, {"rpar;", ")"}, {"num;", "#"},
      {"quest;", "?"}, {"NewLine;", "\n"}, {"Tab;", "\t"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    bool done = false;
    for (const auto& [ref, text] : kNamed) {
      if (rest.starts_with(ref)) {
        out += text;
        i += ref.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (rest.starts_with("#")) {
      size_t j = 1;
      const bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
      if (hex) ++j;
      const size_t digits = j;
      unsigned long code = 0;
      while (j < rest.size() && (hex ? IsHex(rest[j]) : IsAsciiDigit(rest[j])) && code < 0x110000) {
        code = code * (hex ? 16 : 10) +
               static_cast<unsigned long>(IsAsciiDigit(rest[j]) ? rest[j] - '0'
                                                                : (rest[j] | 0x20) - 'a' + 10);
        ++j;
      }
      if (j > digits && code > 0 && code < 0x80) {
        out += static_cast<char>(code);
        i += j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
        continue;
      }
    }
    out += '&';
  }
  return out;
}

// ---- Transitions over static text. Each consumes a prefix of `s` and returns the context
// after it, as the browser's tokenizer would move.

std::pair<Context, size_t> TagOpenOrText(Context c, std::string_view s);

std::pair<size_t, Element> EatTagName(std::string_view s, size_t i) {
  if (i == s.size() || !IsAsciiAlpha(s[i])) return {i, Element::kNone};
  size_t j = i + 1;
  while (j < s.size()) {
    const char x = s[j];
    if (IsAsciiAlnum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && IsAsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, ElementNamed(s.substr(i, j - i))};
}

std::pair<Context, size_t> TText(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context n;
      n.state = State::kHtmlComment;
      return {n, i + 4};
    }
    const size_t lt = i;
    ++i;
    bool end = false;
    if (i < s.size() && s[i] == '/') {
      end = true;
      ++i;
    }
    if (i == s.size()) {
      // A tag opens right before an action: what the action writes would be the tag's name.
      Context n;
      n.state = State::kTagOpen;
      n.pending = std::string(s.substr(lt));
      return {n, s.size()};
    }
    auto [j, e] = EatTagName(s, i);
    if (j != i) {
      Context n;
      n.state = State::kTag;
      n.element = end ? Element::kNone : e;
      return {n, j};
    }
    k = j;
  }
}

std::pair<size_t, std::string> EatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, {}};
      case '\'':
      case '"':
      case '<':
        return {j, Quote(s.substr(j, 1)) + " in attribute name: " + Quote(s)};
      default:
        break;
    }
  }
  return {s.size(), {}};
}

std::pair<Context, size_t> TTag(Context c, std::string_view s) {
  const size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context n;
    n.state = ContentState(c.element);
    n.element = c.element;
    return {n, i + 1};
  }
  auto [j, err] = EatAttrName(s, i);
  if (!err.empty()) return {ErrorContext(err), s.size()};
  if (i == j) {
    return {ErrorContext("expected space, attr name, or end of tag, but got " + Quote(s.substr(i))),
            s.size()};
  }
  Context n;
  n.element = c.element;
  n.attr = AttrKind(Lower(s.substr(i, j - i)));
  n.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {n, j};
}

std::pair<Context, size_t> TAttrName(Context c, std::string_view s) {
  auto [i, err] = EatAttrName(s, 0);
  if (!err.empty()) return {ErrorContext(err), s.size()};
  if (i != s.size()) c.state = State::kAfterName;
  return {c, i};
}

std::pair<Context, size_t> TAfterName(Context c, std::string_view s) {
  const size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    c.state = State::kTag;
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

std::pair<Context, size_t> TBeforeValue(Context c, std::string_view s) {
  size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

std::pair<Context, size_t> THtmlComment(Context c, std::string_view s) {
  const size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  return {Context{}, i + 3};
}

std::pair<Context, size_t> TUrl(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (EatWhiteSpace(s, 0) != s.size() && c.url == UrlPart::kNone) {
    c.url = UrlPart::kPreQuery;
  }
  return {c, s.size()};
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Whether a '/' after `s` starts a regular expression rather than a division.
JsCtx NextJsCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty()) {
    if (IsHtmlSpace(s.back())) {
      s.remove_suffix(1);
    } else if (EndsWith(s, "\u2028") || EndsWith(s, "\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  const char c = s.back();
  const size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // "x++ / 2" divides, "x + /re/" does not; an odd run ends in a lone operator.
      return (n - start) % 2 == 1 ? JsCtx::kRegexp : JsCtx::kDivOp;
    }
    case '.':
      if (n != 1 && IsAsciiDigit(s[n - 2])) return JsCtx::kDivOp;
      return JsCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::kRegexp;
    default: {
      size_t j = n;
      while (j > 0 && IsJsIdentPart(s[j - 1])) --j;
      static constexpr std::string_view kKeywords[] = {
          "break", "case", "continue", "delete", "do", "else", "finally", "in", "instanceof",
          "return", "throw", "try", "typeof", "void"};
      const std::string_view word = s.substr(j);
      for (std::string_view k : kKeywords) {
        if (word == k) return JsCtx::kRegexp;
      }
    }
  }
  return JsCtx::kDivOp;
}

std::pair<Context, size_t> TJs(Context c, std::string_view s) {
  size_t i = s.find_first_of("\"`'/{}<-#");
  if (i == std::string_view::npos) {
    c.js = NextJsCtx(s, c.js);
    return {c, s.size()};
  }
  c.js = NextJsCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"':
      c.state = State::kJsDqStr;
      c.js = JsCtx::kRegexp;
      break;
    case '\'':
      c.state = State::kJsSqStr;
      c.js = JsCtx::kRegexp;
      break;
    case '`':
      c.state = State::kJsTmplLit;
      c.js = JsCtx::kRegexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJsLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJsBlockCmt;
        ++i;
      } else if (c.js == JsCtx::kRegexp) {
        c.state = State::kJsRegexp;
      } else if (c.js == JsCtx::kDivOp) {
        c.js = JsCtx::kRegexp;
      } else {
        return {ErrorContext("'/' could start a division or regexp: " + Quote(s.substr(i))),
                s.size()};
      }
      break;
    case '<':
      // "<!--" and "-->" start comments to the end of the line in scripts, for old browsers.
      if (s.substr(i).starts_with("<!--")) {
        c.state = State::kJsLineCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i).starts_with("-->")) {
        c.state = State::kJsLineCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        c.state = State::kJsLineCmt;
        ++i;
      }
      break;
    case '{':
      if (!c.braces.empty()) ++c.braces.back();
      break;
    case '}':
      if (!c.braces.empty() && --c.braces.back() < 0) {
        // The "}" that closes a template literal's ${ … }.
        c.braces.pop_back();
        c.state = State::kJsTmplLit;
      }
      break;
  }
  return {c, i + 1};
}

std::pair<Context, size_t> TJsTemplate(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("`\\$", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          return {ErrorContext("unfinished escape sequence in JS string: " + Quote(s)), s.size()};
        }
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          c.braces.push_back(0);
          c.state = State::kJs;
          return {c, i + 2};
        }
        break;
      case '`':
        c.state = State::kJs;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

std::pair<Context, size_t> TJsDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::kJsSqStr) specials = "\\'";
  if (c.state == State::kJsRegexp) specials = "\\/[]";
  size_t k = 0;
  bool in_charset = false;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          return {ErrorContext("unfinished escape sequence in JS string: " + Quote(s)), s.size()};
        }
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:
        // The closing quote or slash.
        if (!in_charset) {
          c.state = State::kJs;
          c.js = JsCtx::kDivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) return {ErrorContext("unfinished JS regexp charset: " + Quote(s)), s.size()};
  return {c, s.size()};
}

std::pair<Context, size_t> TBlockComment(Context c, std::string_view s) {
  const size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJsBlockCmt ? State::kJs : State::kCss;
  return {c, i + 2};
}

std::pair<Context, size_t> TLineComment(Context c, std::string_view s) {
  size_t i = std::string_view::npos;
  if (c.state == State::kJsLineCmt) {
    i = std::min({s.find_first_of("\n\r"), s.find("\u2028"), s.find("\u2029")});
  } else {
    i = s.find_first_of("\n\f\r");
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJsLineCmt ? State::kJs : State::kCss;
  // The line terminator is not part of the comment.
  return {c, i};
}

std::pair<Context, size_t> TCss(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    const size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHtmlSpace(p.back())) p.remove_suffix(1);
        if (p.size() >= 3 && EqualFold(p.substr(p.size() - 3), "url") &&
            (p.size() == 3 || !IsCssNameChar(p[p.size() - 4]))) {
          const size_t j = EatWhiteSpace(s, i + 1);
          c.url = UrlPart::kNone;
          if (j != s.size() && s[j] == '"') {
            c.state = State::kCssDqUrl;
            return {c, j + 1};
          }
          if (j != s.size() && s[j] == '\'') {
            c.state = State::kCssSqUrl;
            return {c, j + 1};
          }
          c.state = State::kCssUrl;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') {
          c.state = State::kCssLineCmt;
          return {c, i + 2};
        }
        if (i + 1 < s.size() && s[i + 1] == '*') {
          c.state = State::kCssBlockCmt;
          return {c, i + 2};
        }
        break;
      case '"':
        c.state = State::kCssDqStr;
        c.url = UrlPart::kNone;
        return {c, i + 1};
      case '\'':
        c.state = State::kCssSqStr;
        c.url = UrlPart::kNone;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// CSS strings are taken for URLs: that is what they hold where a value could do harm.
std::pair<Context, size_t> TCssString(Context c, std::string_view s) {
  std::string_view end_and_escape;
  switch (c.state) {
    case State::kCssDqStr:
    case State::kCssDqUrl:
      end_and_escape = "\\\"";
      break;
    case State::kCssSqStr:
    case State::kCssSqUrl:
      end_and_escape = "\\'";
      break;
    default:
      end_and_escape = "\\\t\n\f\r )";
      break;
  }
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(end_and_escape, k);
    if (i == std::string_view::npos) {
      auto [n, read] = TUrl(c, s.substr(k));
      return {n, k + read};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext("unfinished escape sequence in CSS string: " + Quote(s)), s.size()};
      }
    } else {
      c.state = State::kCss;
      c.url = UrlPart::kNone;
      return {c, i + 1};
    }
    c = TUrl(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

std::pair<Context, size_t> Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return TText(c, s);
    case State::kTagOpen:
      return TagOpenOrText(c, s);
    case State::kTag:
      return TTag(c, s);
    case State::kAttrName:
      return TAttrName(c, s);
    case State::kAfterName:
      return TAfterName(c, s);
    case State::kBeforeValue:
      return TBeforeValue(c, s);
    case State::kHtmlComment:
      return THtmlComment(c, s);
    case State::kUrl:
      return TUrl(c, s);
    case State::kJs:
      return TJs(c, s);
    case State::kJsDqStr:
    case State::kJsSqStr:
    case State::kJsRegexp:
      return TJsDelimited(c, s);
    case State::kJsTmplLit:
      return TJsTemplate(c, s);
    case State::kJsBlockCmt:
    case State::kCssBlockCmt:
      return TBlockComment(c, s);
    case State::kJsLineCmt:
    case State::kCssLineCmt:
      return TLineComment(c, s);
    case State::kCss:
      return TCss(c, s);
    case State::kCssDqStr:
    case State::kCssSqStr:
    case State::kCssDqUrl:
    case State::kCssSqUrl:
    case State::kCssUrl:
      return TCssString(c, s);
    case State::kRcdata:
    case State::kAttr:
    case State::kSrcset:
    case State::kError:
      break;
  }
  return {c, s.size()};
}

// Where "</script", "</style", … ends the raw text of the element; npos if it does not here.
size_t IndexTagEnd(std::string_view s, std::string_view tag) {
  size_t from = 0;
  while (true) {
    const size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    std::string_view rest = s.substr(i + 2);
    if (rest.size() > tag.size() && EqualFold(rest.substr(0, tag.size()), tag) &&
        std::string_view("> \t\n\f/").find(rest[tag.size()]) != std::string_view::npos) {
      return i;
    }
    from = i + 2;
  }
}

std::pair<Context, size_t> ContextAfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    size_t end = s.size();
    if (c.element != Element::kNone) {
      static constexpr std::string_view kNames[] = {"", "script", "style", "textarea", "title"};
      end = IndexTagEnd(s, kNames[static_cast<int>(c.element)]);
      if (end == 0) return {Context{}, 0};
      if (end == std::string_view::npos) end = s.size();
    }
    return Transition(c, s.substr(0, end));
  }

  // Inside an attribute value: up to its end, the value's own language decides.
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // Browsers disagree on where such a value ends.
    if (const size_t j = s.substr(0, i).find_first_of("\"'<=`"); j != std::string_view::npos) {
      return {ErrorContext(Quote(s.substr(j, 1)) + " in unquoted attr: " + Quote(s.substr(0, i))),
              s.size()};
    }
  }
  if (i == s.size()) {
    Context n = c;
    const std::string decoded = UnescapeEntities(s);
    std::string_view u = decoded;
    while (!u.empty() && n.state != State::kError) {
      auto [next, read] = Transition(n, u);
      n = std::move(next);
      u.remove_prefix(read);
    }
    return {n, s.size()};
  }
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;  // the closing quote
  Context n;
  n.state = State::kTag;
  n.element = c.element;
  return {n, i};
}

// The "<" or "</" before an action was followed by text after all (through an {{if}}): read it
// again as one piece.
std::pair<Context, size_t> TagOpenOrText(Context c, std::string_view s) {
  const std::string joined = c.pending + std::string(s);
  // The first step reads past the pending prefix: the tag name, the comment opener, or all.
  auto [next, read] = TText(Context{}, joined);
  return {next, read - c.pending.size()};
}

Context AfterText(Context c, std::string_view s) {
  while (!s.empty() && c.state != State::kError) {
    auto [next, read] = ContextAfterText(c, s);
    c = std::move(next);
    s.remove_prefix(read);
  }
  return c;
}

// The context an action sees: a value right after "=" is an unquoted attribute value, one
// right after a tag name or attribute stands where an attribute name would.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
    case State::kAfterName:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      break;
    default:
      break;
  }
  return c;
}

Context Join(const Context& a, const Context& b, std::string_view where) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a == b) return a;
  Context c = a;
  c.url = b.url;
  if (c == b) {
    c.url = UrlPart::kUnknown;
    return c;
  }
  c = a;
  c.js = b.js;
  if (c == b) {
    c.js = JsCtx::kUnknown;
    return c;
  }
  const Context na = Nudge(a), nb = Nudge(b);
  if (!(na == a && nb == b)) {
    if (Context e = Join(na, nb, where); e.state != State::kError) return e;
  }
  return ErrorContext(std::string(where) + "{{if}} branches end in different contexts: " +
                      a.Describe() + ", " + b.Describe());
}

class ContextWalker {
public:
  ContextWalker(std::string_view name, std::string_view input) : name_(name), input_(input) {}

  Context List(Nodes& nodes, Context c) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      const bool was_error = c.state == State::kError;
      Node& node = nodes[i];
      switch (node.kind) {
        case Node::kText:
          c = AfterText(std::move(c), node.text);
          break;
        case Node::kField:
          c = Action(node, std::move(c));
          break;
        case Node::kIf: {
          Context then_end = List(node.then_nodes, c);
          Context else_end = List(node.else_nodes, c);
          c = Join(then_end, else_end, At(node.pos));
          break;
        }
        case Node::kFail:
          break;
      }
      if (!was_error && c.state == State::kError && node.kind != Node::kField) {
        Node fail;
        fail.kind = Node::kFail;
        fail.error = Message(c);
        nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(fail));
        ++i;
      }
    }
    return c;
  }

  void Finish(Nodes& nodes, const Context& c) {
    if (c.state == State::kError || c.state == State::kText) return;
    Node fail;
    fail.kind = Node::kFail;
    fail.error = "html/template:" + std::string(name_) + ": ends in a non-text context: " +
                 c.Describe();
    nodes.push_back(std::move(fail));
  }

private:
  std::string At(size_t pos) const {
    return "html/template:" + Location(name_, input_, pos) + ": ";
  }

  // Errors found in the static text carry no place of their own, as the markup that caused
  // them may span several pieces of text.
  std::string Message(const Context& c) const {
    if (c.error.starts_with("html/template:")) return c.error;
    return "html/template:" + std::string(name_) + ": " + c.error;
  }

  Context Action(Node& node, Context c) {
    if (c.state == State::kError) {
      node.error = Message(c);
      return c;
    }
    c = Nudge(std::move(c));
    const std::string action = "{{." + node.text + "}}";
    auto fail = [&](std::string_view why) {
      Context e = ErrorContext(At(node.pos) + action + " " + std::string(why));
      node.error = Message(e);
      return e;
    };
    std::vector<template_internal::Escaper>& steps = node.escapers;
    switch (c.state) {
      case State::kUrl:
      case State::kCssDqStr:
      case State::kCssSqStr:
      case State::kCssDqUrl:
      case State::kCssSqUrl:
      case State::kCssUrl: {
        const bool css_string = c.state == State::kCssDqStr || c.state == State::kCssSqStr;
        switch (c.url) {
          case UrlPart::kNone:
            steps.push_back(template_internal::Escaper::kUrlFilter);
            [[fallthrough]];
          case UrlPart::kPreQuery:
            steps.push_back(css_string ? template_internal::Escaper::kCssString
                                       : template_internal::Escaper::kUrlNormalize);
            break;
          case UrlPart::kQueryOrFrag:
            steps.push_back(template_internal::Escaper::kUrlEscape);
            break;
          case UrlPart::kUnknown:
            return fail("appears in an ambiguous context within a URL");
        }
        break;
      }
      case State::kJs:
        steps.push_back(template_internal::Escaper::kJsValue);
        c.js = JsCtx::kDivOp;
        break;
      case State::kJsDqStr:
      case State::kJsSqStr:
        steps.push_back(template_internal::Escaper::kJsString);
        break;
      case State::kJsTmplLit:
        steps.push_back(template_internal::Escaper::kJsTemplate);
        break;
      case State::kJsRegexp:
        steps.push_back(template_internal::Escaper::kJsRegexp);
        break;
      case State::kCss:
        steps.push_back(template_internal::Escaper::kCssValue);
        break;
      case State::kText:
      case State::kRcdata:
        steps.push_back(template_internal::Escaper::kHtml);
        break;
      case State::kAttr:
        break;
      case State::kSrcset:
        steps.push_back(template_internal::Escaper::kSrcset);
        break;
      case State::kTagOpen:
        return fail("appears in a tag name");
      case State::kAttrName:
        return fail("appears in an attribute name");
      case State::kHtmlComment:
        return fail("appears inside an HTML comment");
      case State::kJsBlockCmt:
      case State::kJsLineCmt:
        return fail("appears inside a JS comment");
      case State::kCssBlockCmt:
      case State::kCssLineCmt:
        return fail("appears inside a CSS comment");
      default:
        return fail("appears in an unexpected context: " + c.Describe());
    }
    switch (c.delim) {
      case Delim::kNone:
        break;
      case Delim::kSpaceOrTagEnd:
        steps.push_back(template_internal::Escaper::kHtmlNospace);
        break;
      default:
        steps.push_back(template_internal::Escaper::kHtml);
        break;
    }
    return c;
  }

  std::string_view name_;
  std::string_view input_;
};

// ---- The escapers.

constexpr std::string_view kFailsafe = "ZgotmplZ";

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
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool keep = IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep && normalize) {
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
    if (std::string_view("\"'()/;@[\\]`{}<>", 16).find(c) != std::string_view::npos) {
      out += kFailsafe;
      return;
    }
    if (c == '-' && i != 0 && s[i - 1] == '-') {
      out += kFailsafe;
      return;
    }
    if (static_cast<unsigned char>(c) < 0x80 && IsCssNameChar(c)) id += c;
  }
  id = Lower(id);
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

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

void EscapeHtml(std::string_view name, std::string_view input, Nodes& nodes) {
  ContextWalker walker(name, input);
  const Context end = walker.List(nodes, Context{});
  walker.Finish(nodes, end);
}

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, std::string_view value) {
  if (escapers.empty()) {
    out += value;
    return;
  }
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
    AppendEscaped(out, rest, " " + std::string(text) + " ");
    return;
  }
  AppendEscaped(out, escapers, text);
}

}  // namespace zorlin::util::template_internal
