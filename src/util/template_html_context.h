#pragma once

// What the HTML escaping of templates shares between its files: the context a point of the page
// stands in, as a browser reading the page would see it, and the steps that move it over static
// text. template_html_markup.cc follows HTML (text, tags, attributes, URLs) and
// template_html_script.cc the JS and CSS inside it; template_html.cc picks each action's
// escapers from the context it stands in, and template_html_escape.cc applies them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorlin::util::template_internal {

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

inline constexpr const char* kStateNames[] = {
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

inline Context ErrorContext(std::string message) {
  Context c;
  c.state = State::kError;
  c.error = std::move(message);
  return c;
}

inline bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
inline bool IsHex(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsJsIdentPart(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
inline bool IsCssNameChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

inline size_t EatWhiteSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsHtmlSpace(s[i])) ++i;
  return i;
}

// Quoted like Go's %q, cut to `limit` bytes, for the texts of malformed-HTML errors.
std::string Quote(std::string_view s, size_t limit = 32);

// ---- Transitions over static text. Each consumes a prefix of `s` and returns the context
// after it, as the browser's tokenizer would move.

// HTML (template_html_markup.cc).
std::pair<Context, size_t> TText(Context c, std::string_view s);
std::pair<Context, size_t> TUrl(Context c, std::string_view s);

// JS and CSS (template_html_script.cc).
std::pair<Context, size_t> TJs(Context c, std::string_view s);
std::pair<Context, size_t> TJsTemplate(Context c, std::string_view s);
std::pair<Context, size_t> TJsDelimited(Context c, std::string_view s);
std::pair<Context, size_t> TBlockComment(Context c, std::string_view s);
std::pair<Context, size_t> TLineComment(Context c, std::string_view s);
std::pair<Context, size_t> TCss(Context c, std::string_view s);
std::pair<Context, size_t> TCssString(Context c, std::string_view s);

// The context after a piece of static text, as far as it reaches (template_html_markup.cc).
Context AfterText(Context c, std::string_view s);
// The context an action sees: a value right after "=" is an unquoted attribute value, one
// right after a tag name or attribute stands where an attribute name would.
Context Nudge(Context c);
// Where the branches of an {{if}} meet: one context both can stand for, or an error.
Context Join(const Context& a, const Context& b, std::string_view where);

}  // namespace zorlin::util::template_internal
