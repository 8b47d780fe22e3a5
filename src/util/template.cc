#include "util/template.h"

#include <utility>
#include <vector>

#include "util/template_html.h"

namespace zorlin::util {

namespace {

using template_internal::Node;
using template_internal::Nodes;

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
// These must be the same four characters IsSpace accepts, so that trimming and the lexer agree on
// what a blank is.
constexpr std::string_view kSpaceChars = " \t\r\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits and '_' make a field name; bytes of multi-byte UTF-8 sequences are let
// through as letters, which is what the field names of the data can hold anyway.
bool IsAlphaNumeric(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view TrimRightSpace(std::string_view s) {
  const size_t end = s.find_last_not_of(kSpaceChars);
  // Text that is empty or all blanks gives an empty view.
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// One piece of the template as the lexer cuts it: text, or one action with its words.
struct Item {
  enum Kind { kText, kField, kIf, kElse, kEnd, kEof } kind;
  std::string text;  // the text, or the field name without its dot
  size_t pos = 0;    // offset in the template of the action's operand (for error locations)
};

// How a word inside an action reads in an error text, as the Go-style messages quote it.
std::string Quoted(std::string_view word) {
  // Keywords and a lone "." print in angle brackets, any other word in double quotes with its
  // quotes and backslashes escaped: "if" gives <if>, and a"b gives "a\"b".
  static constexpr std::string_view kKeywords[] = {"if",     "else",  "end",      "range",
                                                   "with",   "define", "template", "block",
                                                   "break",  "continue", "nil",    "."};
  for (std::string_view k : kKeywords) {
    if (word == k) return "<" + std::string(word) + ">";
  }
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Cuts a template into items. pos_ is where the next run of text starts, and action_start_ is the
// offset of the current "{{", which unclosed-action and comment errors point at.
class Lexer {
public:
  Lexer(std::string_view name, std::string_view text) : name_(name), input_(text) {}

  // Cuts the whole template into items, the last one kEof.
  Result<std::vector<Item>> Run() {
    std::vector<Item> items;
    // Set by the previous action's " -}}"; it strips the leading blanks of the text that follows.
    bool trim_next = false;
    while (true) {
      size_t open = input_.find(kLeftDelim, pos_);
      std::string_view text = input_.substr(pos_, open == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : open - pos_);
      if (trim_next) {
        const size_t start = text.find_first_not_of(kSpaceChars);
        text = start == std::string_view::npos ? std::string_view() : text.substr(start);
      }
      if (open == std::string_view::npos) {
        // Trailing text is kept only if it is not empty; kEof always comes last, at the template's
        // size.
        if (!text.empty()) items.push_back({Item::kText, std::string(text), pos_});
        items.push_back({Item::kEof, "", input_.size()});
        return items;
      }
      size_t p = open + kLeftDelim.size();
      // "{{- " trims; "{{-3" would be a number, so the dash needs a blank after it.
      const bool trim_left = p + 1 < input_.size() && input_[p] == '-' && IsSpace(input_[p + 1]);
      if (trim_left) {
        text = TrimRightSpace(text);
        ++p;
      }
      if (!text.empty()) items.push_back({Item::kText, std::string(text), pos_});
      action_start_ = open;
      auto end = input_.substr(p + (trim_left ? 1 : 0)).starts_with("/*")
                     ? Comment(p + (trim_left ? 1 : 0), trim_next)
                     : Action(p, items, trim_next);
      if (!end) return std::unexpected(std::move(end.error()));
      pos_ = *end;
    }
  }

private:
  // Whether a right delimiter starts at `p`; sets `trim` for " -}}".
  bool AtRightDelim(size_t p, bool& trim, size_t& after) const {
    // " -}}" needs exactly one blank before the dash; `after` is set past the whole delimiter.
    std::string_view rest = input_.substr(p);
    if (rest.size() >= 2 && IsSpace(rest[0]) && rest[1] == '-' &&
        rest.substr(2).starts_with(kRightDelim)) {
      trim = true;
      after = p + 2 + kRightDelim.size();
      return true;
    }
    if (rest.starts_with(kRightDelim)) {
      trim = false;
      after = p + kRightDelim.size();
      return true;
    }
    return false;
  }

  Result<size_t> Comment(size_t p, bool& trim_next) {
    const size_t close = input_.find("*/", p + 2);
    if (close == std::string_view::npos) return Fail(Error(action_start_, "unclosed comment"));
    size_t after = 0;
    if (!AtRightDelim(close + 2, trim_next, after)) {
      return Fail(Error(action_start_, "comment ends before closing delimiter"));
    }
    return after;
  }

  // Splits the action into words up to the closing delimiter. A dot followed by name characters is
  // a field word, a letter or '_' starts a name word, and any other printable byte is a word of
  // one byte, so "12" gives two words. The first word then decides which item is pushed.
  Result<size_t> Action(size_t p, std::vector<Item>& items, bool& trim_next) {
    struct Word {
      std::string text;
      size_t pos;
      bool field;
    };
    std::vector<Word> words;
    size_t after = 0;
    while (true) {
      // This is checked before the end-of-input test, so a delimiter that ends the template still
      // closes the action.
      if (AtRightDelim(p, trim_next, after)) break;
      if (p >= input_.size()) return Fail(Error(action_start_, "unclosed action"));
      const char c = input_[p];
      if (IsSpace(c)) {
        ++p;
        continue;
      }
      const size_t start = p;
      // A dot not followed by a name character is a one-byte word, which Quoted shows as <.>.
      if (c == '.' && p + 1 < input_.size() && IsAlphaNumeric(input_[p + 1])) {
        ++p;
        while (p < input_.size() && IsAlphaNumeric(input_[p])) ++p;
        // A field ends at a blank or the delimiter; ".A.B" chains and ".A-" are not names.
        size_t ignored = 0;
        bool ignored_trim = false;
        // After a field name only a blank, the delimiter or one of . | ( ) , : may follow; ".A-}}"
        // fails with "bad character U+002D '-'".
        if (p < input_.size() && !IsSpace(input_[p]) &&
            !AtRightDelim(p, ignored_trim, ignored)) {
          if (input_[p] != '.' && input_[p] != '|' && input_[p] != '(' && input_[p] != ')' &&
              input_[p] != ',' && input_[p] != ':') {
            return Fail(Error(p, "bad character " + CharName(input_[p])));
          }
        }
        words.push_back({std::string(input_.substr(start, p - start)), start, true});
        continue;
      }
      if (IsAlphaNumeric(c) && !(c >= '0' && c <= '9')) {
        while (p < input_.size() && IsAlphaNumeric(input_[p])) ++p;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Fail(Error(p, "unrecognized character in action: " + CharName(c)));
      } else {
        ++p;
      }
      words.push_back({std::string(input_.substr(start, p - start)), start, false});
    }

    // "{{}}" or "{{ }}" has no words.
    if (words.empty()) return Fail(Error(action_start_, "missing value for command"));
    const Word& first = words.front();
    if (first.field) {
      // A field action is that field alone: "{{.A .B}}" fails at .B.
      if (words.size() > 1) return Fail(Error(words[1].pos, "unexpected " + Quoted(words[1].text) + " in operand"));
      items.push_back({Item::kField, first.text.substr(1), first.pos});
      return after;
    }
    if (first.text == "if") {
      if (words.size() == 1) return Fail(Error(first.pos, "missing value for if"));
      const Word& cond = words[1];
      // The if must be followed by exactly one field word.
      if (!cond.field) return Fail(NotAnOperand(cond, "if"));
      if (words.size() > 2) {
        return Fail(Error(words[2].pos, "unexpected " + Quoted(words[2].text) + " in operand"));
      }
      items.push_back({Item::kIf, cond.text.substr(1), cond.pos});
      return after;
    }
    if (first.text == "else" || first.text == "end") {
      // "{{else if .X}}" fails here with: unexpected <if> in else.
      if (words.size() > 1) {
        return Fail(Error(words[1].pos,
                          "unexpected " + Quoted(words[1].text) + " in " + first.text));
      }
      items.push_back({first.text == "else" ? Item::kElse : Item::kEnd, "", first.pos});
      return after;
    }
    return Fail(NotAnOperand(first, "command"));
  }

  // The error for a word that cannot start a command or stand as the operand of `where`.
  util::Error NotAnOperand(const auto& word, std::string_view where) const {
    const char c = word.text.front();
    // A name word that is not a keyword reads as an unknown function: "{{foo}}" gives function
    // "foo" not defined, while "{{range}}" gives unexpected <range> in command.
    if (IsAlphaNumeric(c) && !(c >= '0' && c <= '9') && Quoted(word.text).front() == '"') {
      return Error(word.pos, "function " + Quoted(word.text) + " not defined");
    }
    return Error(word.pos, "unexpected " + Quoted(word.text) + " in " + std::string(where));
  }

  // Gives "U+00" plus two uppercase hex digits of the byte, and the character itself when it is
  // printable ASCII: '-' gives U+002D '-', and 0x01 gives U+0001.
  static std::string CharName(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "U+00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
    if (c >= 0x20 && c < 0x7f) {
      out += " '";
      out += ch;
      out += "'";
    }
    return out;
  }

  util::Error Error(size_t pos, std::string_view what) const {
    // Parse errors name the line only; Location adds a column for execution errors.
    return template_internal::ParseError(name_, input_, pos, what);
  }

  std::string_view name_;
  std::string_view input_;
  size_t pos_ = 0;
  size_t action_start_ = 0;
};

// Builds the node tree from the items: {{if}} … {{else}} … {{end}} nest, nothing else does.
class Parser {
public:
  Parser(std::string_view name, std::string_view input, const std::vector<Item>& items)
      : name_(name), input_(input), items_(items) {}

  // The top-level list has to stop at kEof; an else or end that stops it there has no if to match.
  Result<Nodes> Run() {
    Nodes nodes;
    auto stop = List(nodes);
    if (!stop) return std::unexpected(std::move(stop.error()));
    // The Lexer always ends the items with kEof, so the index List returns always lies inside
    // items_.
    const Item& item = items_[*stop];
    if (item.kind == Item::kElse) return Fail(Error(item.pos, "unexpected {{else}}"));
    if (item.kind == Item::kEnd) return Fail(Error(item.pos, "unexpected {{end}}"));
    return nodes;
  }

private:
  // Parses nodes up to the next {{else}}, {{end}} or the end; returns that item's index.
  Result<size_t> List(Nodes& nodes) {
    // next_ is shared across the recursive calls, so each nested list goes on from where the last
    // one stopped.
    while (true) {
      const Item& item = items_[next_];
      switch (item.kind) {
        case Item::kText:
          nodes.push_back(MakeNode(Node::kText, item));
          ++next_;
          break;
        case Item::kField:
          nodes.push_back(MakeNode(Node::kField, item));
          ++next_;
          break;
        case Item::kIf: {
          Node node = MakeNode(Node::kIf, item);
          ++next_;
          auto stop = List(node.then_nodes);
          if (!stop) return stop;
          if (items_[*stop].kind == Item::kElse) {
            ++next_;
            stop = List(node.else_nodes);
            if (!stop) return stop;
            // "{{if .a}}x{{else}}y{{else}}z{{end}}" fails here with "expected end; found
            // {{else}}".
            if (items_[*stop].kind == Item::kElse) {
              return Fail(Error(items_[*stop].pos, "expected end; found {{else}}"));
            }
          }
          // This covers both branches: an if that reaches the end of the template, with or without
          // an else, is unclosed.
          if (items_[*stop].kind == Item::kEof) {
            return Fail(Error(items_[*stop].pos, "unexpected EOF"));
          }
          // This consumes the {{end}}; the node is added only once it is complete.
          ++next_;
          nodes.push_back(std::move(node));
          break;
        }
        case Item::kElse:
        case Item::kEnd:
        case Item::kEof:
          return next_;
      }
    }
  }

  static Node MakeNode(Node::Kind kind, const Item& item) {
    Node node;
    node.kind = kind;
    node.text = item.text;
    node.pos = item.pos;
    return node;
  }

  util::Error Error(size_t pos, std::string_view what) const {
    return template_internal::ParseError(name_, input_, pos, what);
  }

  std::string_view name_;
  std::string_view input_;
  const std::vector<Item>& items_;
  size_t next_ = 0;
};

}  // namespace

namespace template_internal {

size_t LineAt(std::string_view input, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < input.size(); ++i) line += input[i] == '\n';
  return line;
}

std::string Location(std::string_view name, std::string_view input, size_t pos) {
  const size_t line_start = input.substr(0, pos).rfind('\n');
  // Columns are 0-based bytes from the line start: in "a\nbc", pos 3 gives "name:2:1".
  const size_t column = line_start == std::string_view::npos ? pos : pos - line_start - 1;
  return std::string(name) + ":" + std::to_string(LineAt(input, pos)) + ":" +
         std::to_string(column);
}

util::Error ParseError(std::string_view name, std::string_view input, size_t pos,
                       std::string_view what) {
  return util::Error("template: " + std::string(name) + ":" + std::to_string(LineAt(input, pos)) +
                     ": " + std::string(what));
}

}  // namespace template_internal

struct Template::Impl {
  std::string name;
  // Parse copies the name and text into the Impl, so the template does not depend on the caller's
  // views.
  std::string input;  // kept for the line and column of execution errors
  TemplateMode mode;
  Nodes nodes;

  // A missing key sets `status` to an error with the node's line and column and returns nullptr.
  const TemplateValue* Lookup(const TemplateData& data, const Node& node, Status& status) const {
    auto it = data.find(node.text);
    if (it == data.end()) {
      status = Fail("template: " + template_internal::Location(name, input, node.pos) +
                    ": executing \"" + name + "\" at <." + node.text +
                    ">: map has no entry for key \"" + node.text + "\"");
      return nullptr;
    }
    return &it->second;
  }

  // Appends each node's output in order and returns at the first failure; text already appended
  // stays in `out`.
  Status Run(std::string& out, const Nodes& list, const TemplateData& data) const {
    for (const Node& node : list) {
      switch (node.kind) {
        case Node::kText:
          out += node.text;
          break;
        case Node::kField: {
          // A field that carries an error fails when it is run, not when it is parsed.
          if (!node.error.empty()) return Fail(node.error);
          Status status;
          const TemplateValue* value = Lookup(data, node, status);
          if (value == nullptr) return status;
          if (const bool* b = std::get_if<bool>(value)) {
            template_internal::AppendEscaped(out, node.escapers, *b);
          } else {
            template_internal::AppendEscaped(out, node.escapers, std::get<std::string>(*value));
          }
          break;
        }
        case Node::kIf: {
          Status status;
          const TemplateValue* value = Lookup(data, node, status);
          if (value == nullptr) return status;
          const bool* b = std::get_if<bool>(value);
          // A bool counts as it is, and a string is true when it is not empty.
          const bool truth = b != nullptr ? *b : !std::get<std::string>(*value).empty();
          if (auto s = Run(out, truth ? node.then_nodes : node.else_nodes, data); !s) return s;
          break;
        }
        // Fails only when the walk reaches it, so one inside a branch not taken never fails the
        // run.
        case Node::kFail:
          return Fail(node.error);
      }
    }
    return {};
  }
};

Result<Template> Template::Parse(std::string_view name, std::string_view text, TemplateMode mode) {
  auto items = Lexer(name, text).Run();
  if (!items) return std::unexpected(std::move(items.error()));
  // The Parser reads the Lexer's items through a reference, so `items` must outlive it, which
  // holds inside this function.
  auto nodes = Parser(name, text, *items).Run();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto impl = std::make_unique<Impl>(
      Impl{std::string(name), std::string(text), mode, std::move(*nodes)});
  if (mode == TemplateMode::kHtml) template_internal::EscapeHtml(impl->name, impl->input, impl->nodes);
  return Template(std::move(impl));
}

Status Template::Execute(std::string& out, const TemplateData& data) const {
  return impl_->Run(out, impl_->nodes, data);
}

const std::string& Template::name() const noexcept { return impl_->name; }

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
// These are defined here, where Impl is a complete type, because unique_ptr<Impl> needs that to
// destroy or move-assign it.
Template::~Template() = default;

}  // namespace zorlin::util
