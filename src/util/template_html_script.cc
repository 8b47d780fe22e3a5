// Following the JS and CSS inside a template's <script> and <style> elements and its event
// handler and style attributes: strings, template literals, regular expressions, comments, and
// CSS strings and url(...), which are taken for URLs.

#include <algorithm>
#include <string>
#include <utility>

#include "util/template_html_context.h"

namespace zorlin::util::template_internal {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Whether a '/' after `s` starts a regular expression rather than a division.
JsCtx NextJsCtx(std::string_view s, JsCtx preceding) {
  // Trailing whitespace and U+2028 or U+2029 (three bytes each in UTF-8) are skipped; if nothing
  // else is left, the context before this text holds.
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
    // After a digit, as in "1.", a number literal ends and '/' divides; otherwise a regexp is
    // expected.
    case '.':
      if (n != 1 && IsAsciiDigit(s[n - 2])) return JsCtx::kDivOp;
      return JsCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::kRegexp;
    default: {
      // Backs over the last identifier; a keyword such as return or typeof leaves an operand
      // expected. Any other word, and ')' or ']', end a value, so '/' divides.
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

}  // namespace

// Reads JS up to and including the next byte that can change state, first updating the
// regexp-or-division expectation from the code before it.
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
    // braces holds one counter per open ${ of a template literal: '{' raises the innermost, '}'
    // lowers it, and below zero it is the ${'s own closing brace. With no template open, braces
    // are not counted.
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

// Reads a template literal's text: a backslash skips the byte after it, "${" pushes a fresh brace
// counter and returns to JS, and a backtick ends the literal.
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

// Reads a double- or single-quoted string or a regexp to its unescaped end. In a regexp a '/'
// inside [...] does not end it, as in /[/]/; a literal is a value, so afterwards '/' divides.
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

// Shared by JS and CSS; the comment's state tells which language to return to.
std::pair<Context, size_t> TBlockComment(Context c, std::string_view s) {
  const size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJsBlockCmt ? State::kJs : State::kCss;
  return {c, i + 2};
}

std::pair<Context, size_t> TLineComment(Context c, std::string_view s) {
  size_t i = std::string_view::npos;
  if (c.state == State::kJsLineCmt) {
    // std::min works because npos is the largest size_t, so an absent terminator never wins.
    i = std::min({s.find_first_of("\n\r"), s.find("\u2028"), s.find("\u2029")});
  } else {
    i = s.find_first_of("\n\f\r");
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJsLineCmt ? State::kJs : State::kCss;
  // The line terminator is not part of the comment.
  return {c, i};
}

// Reads CSS to the next string, comment or url(, returning just after the opener; strings and url(
// reset the URL part, and a lone '/' or any other '(' is passed over.
std::pair<Context, size_t> TCss(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    const size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHtmlSpace(p.back())) p.remove_suffix(1);
        // The "url" must directly precede '(', ignoring whitespace between and case, and not be
        // part of a longer CSS name; whitespace after '(' is skipped before a quote is looked for.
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
  // Quoted strings end at their quote; an unquoted url(...) ends at whitespace or ')'. Both the
  // end byte and an escaped byte are consumed.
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
    // No end in this chunk: the rest is read as URL text.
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
    // Reading from the start again is harmless, since TUrl never moves the URL part back.
    c = TUrl(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

}  // namespace zorlin::util::template_internal
