// Following the HTML of a template's static text: element text, tags, attribute names and
// values, comments, URLs, and where the raw text of <script>, <style>, <textarea> and <title>
// ends. Inside script and style the JS and CSS transitions (template_html_script.cc) take over.

#include <cstdio>
#include <string>
#include <utility>

#include "util/template_html_context.h"

namespace zorlin::util::template_internal {

// Builds a double-quoted copy of the first limit bytes of s for error messages: quotes and
// backslashes get a backslash, newline and tab become \n and \t, other control bytes and DEL
// become \x and two hex digits, and bytes from 0x80 up pass through unchanged.
std::string Quote(std::string_view s, size_t limit) {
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

namespace {

// Matched without regard to case; only these four elements get a kind, and every other name is
// kNone.
Element ElementNamed(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "script") return Element::kScript;
  if (n == "style") return Element::kStyle;
  if (n == "textarea") return Element::kTextarea;
  if (n == "title") return Element::kTitle;
  return Element::kNone;
}

// The state entered at the '>' of a start tag: script and style switch language, textarea and
// title hold RCDATA, and anything else is text.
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

// The state in which an attribute value's first byte is read, from the kind AttrKind gave its
// name; kAttr is plain text.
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
  // The "data-" prefix is dropped so that data-src is judged like src; otherwise a namespace
  // prefix is dropped, as in xlink:href, except that any xmlns:… name is a URL. Only one of the
  // two is stripped, so "data-x:href" keeps its colon.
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
  // A prefix test after stripping, so onclick and data-onload are script, as is any other name
  // beginning with "on".
  if (name.starts_with("on")) return Attr::kScript;
  // Substring tests, so names such as imgsrc or data-image-url also count as URLs.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return Attr::kUrl;
  }
  return Attr::kNone;
}

// Decodes the character references an attribute value may use, so that the JS, CSS or URL in
// it is followed as the browser will see it. Unknown references stay as they are.
std::string UnescapeEntities(std::string_view s) {
  // Only these names are known, matched case-sensitively and only with their semicolon, so "&amp"
  // without one stays literal.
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
      // Numeric references: after "&#", an optional x or X picks hex, and digits accumulate until
      // one is not of that base or the value reaches 0x110000, which keeps code from overflowing.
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
      // Only code points 1 to 127 are decoded. For "&#x3c;", j ends at 4 with code 0x3c and
      // rest[4] is ';', so i moves onto the ';' and ++i passes it; "&#58" without a semicolon also
      // gives ':'.
      if (j > digits && code > 0 && code < 0x80) {
        out += static_cast<char>(code);
        i += j + (j < rest.size() && rest[j] == ';' ? 1 : 0);
        continue;
      }
    }
    // An unknown or out-of-range reference keeps its '&' here, and the bytes after it are copied
    // by the following iterations.
    out += '&';
  }
  return out;
}

std::pair<Context, size_t> TagOpenOrText(Context c, std::string_view s);

// Returns the end of a tag name starting at i with its element kind, or {i, kNone} when s[i] is
// not a letter, so the caller sees no progress. A ':' or '-' is taken only before an alphanumeric,
// so "svg:rect" is one name while "a-" stops before the '-'.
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


// The name ends at the first space, '=' or '>'; reaching the end of s means it may go on in the
// next chunk. A quote or '<' inside a name yields an error message instead.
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

// Reads inside a tag, between attributes: on '>' it enters the content state of the element the
// tag opened, otherwise it reads one attribute name, lowercased, and classifies it.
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
  // A name running to the end of this chunk may be continued by what an action writes, so it stays
  // in kAttrName.
  n.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {n, j};
}

// Continues a name split by an action; the attr kind stays as classified from the first piece.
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
  // An unquoted value ends at whitespace or '>'; a quote, if present, is consumed here and
  // recorded as the value's end.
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
  // Everything up to "-->" is skipped, and the text after it starts from a default context.
  return {Context{}, i + 3};
}

}  // namespace

// Finds the next '<' that opens a comment or a start or end tag; a '<' not followed by a letter,
// as in "a < b", is text and the search resumes past it.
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
      // An end tag carries no element, so its '>' returns to plain text rather than to raw
      // content.
      n.element = end ? Element::kNone : e;
      return {n, j};
    }
    k = j;
  }
}

// A '?' or '#' anywhere moves to the query or fragment; other non-space text marks the part before
// the query only when nothing was seen yet, so kQueryOrFrag is never moved back. Whitespace alone
// changes nothing.
std::pair<Context, size_t> TUrl(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = UrlPart::kQueryOrFrag;
  } else if (EatWhiteSpace(s, 0) != s.size() && c.url == UrlPart::kNone) {
    c.url = UrlPart::kPreQuery;
  }
  return {c, s.size()};
}

namespace {

// One step: each handler returns the new context and how many bytes it read. States with no inner
// structure, and the error state, read the whole chunk unchanged.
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
    // The name must match without regard to case and be followed, within s, by '>', whitespace or
    // '/', so "</scripts" does not end a script.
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
      // Indexed by the Element value, so this order must match the enum's, with kNone first.
      static constexpr std::string_view kNames[] = {"", "script", "style", "textarea", "title"};
      end = IndexTagEnd(s, kNames[static_cast<int>(c.element)]);
      // The end tag starts here: nothing is read, and the next round reads "</script>" and the
      // like as an ordinary end tag in text.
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
  // The value does not end in this chunk: its entities are decoded and the value's own language
  // runs over the result until it is used up or fails; the bytes read are counted in the undecoded
  // chunk.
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
  // An unquoted value's ending space or '>' is left for TTag to read.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;  // the closing quote
  Context n;
  n.state = State::kTag;
  n.element = c.element;
  return {n, i};
}

// The "<" or "</" before an action was followed by text after all (through an {{if}}): read it
// again as one piece.
std::pair<Context, size_t> TagOpenOrText(Context c, std::string_view s) {
  // pending holds the "<" or "</" read before the action. With pending "<" and s "b>hi", TText
  // reads "<b" and returns 2, of which 1 byte belongs to s.
  const std::string joined = c.pending + std::string(s);
  // The first step reads past the pending prefix: the tag name, the comment opener, or all.
  auto [next, read] = TText(Context{}, joined);
  return {next, read - c.pending.size()};
}

}  // namespace

// Steps until the text is used up or an error occurs; each step must read some bytes or change the
// context, or this loop would not end.
Context AfterText(Context c, std::string_view s) {
  while (!s.empty() && c.state != State::kError) {
    auto [next, read] = ContextAfterText(c, s);
    c = std::move(next);
    s.remove_prefix(read);
  }
  return c;
}

// Moves a context paused between parts of an attribute one step on, so Join can match it with a
// branch that went further: a tag or a finished name becomes an attribute name, and a state before
// a value becomes the start of an unquoted value.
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

// Merges the contexts at the ends of two {{if}} branches: an error wins, a difference only in url
// or only in js is widened to kUnknown, and otherwise both are nudged and joined again. Recursion
// stops because nudging a nudged context changes nothing.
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

}  // namespace zorlin::util::template_internal
