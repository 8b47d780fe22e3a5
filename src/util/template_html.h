#pragma once

// The template engine's parsed form and its HTML escaping, shared by template.cc and
// the template_html*.cc files only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::util::template_internal {

// One step that makes a value safe for where it stands; a value goes through the steps of its
// action in order.
enum class Escaper : uint8_t {
  kHtml,          // element text, RCDATA and quoted attribute values
  kHtmlNospace,   // unquoted attribute values
  kUrlFilter,     // the start of a URL: only safe schemes
  kUrlNormalize,  // the rest of a URL before its query: percent-encode what a URL cannot hold
  kUrlEscape,     // query and fragment: percent-encode all but the unreserved characters
  kJsValue,       // a JS expression: the value as a quoted JS string
  kJsString,      // inside a JS string literal
  kJsTemplate,    // inside a JS template literal
  kJsRegexp,      // inside a JS regular expression literal
  kCssValue,      // a CSS value: only plain words, numbers and the like
  kCssString,     // inside a CSS string
  kSrcset,        // a srcset list of URLs and sizes
};

struct Node;
using Nodes = std::vector<Node>;

struct Node {
  enum Kind { kText, kField, kIf, kFail } kind = kText;
  std::string text;  // the text, the field name, or the condition's field name
  size_t pos = 0;    // offset of the field in the template
  Nodes then_nodes, else_nodes;
  std::vector<Escaper> escapers;  // for kField, empty in text mode
  std::string error;              // for kField and kFail: the execution error this node raises
};

// Decides, from the static text around each action, how its value is escaped, and marks the
// actions (and places) where no escaping makes a value safe with the error they raise.
void EscapeHtml(std::string_view name, std::string_view input, Nodes& nodes);

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, std::string_view value);
void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, bool value);

size_t LineAt(std::string_view input, size_t pos);
// "name:line:column", the column counted in bytes from 0.
std::string Location(std::string_view name, std::string_view input, size_t pos);
util::Error ParseError(std::string_view name, std::string_view input, size_t pos,
                       std::string_view what);

}  // namespace zorlin::util::template_internal
