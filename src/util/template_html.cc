#include "util/template_html.h"

#include <cstddef>
#include <string>
#include <vector>

#include "util/template_html_context.h"

// The page is followed the way a browser reads it: a small state machine walks the static text
// of the template, and each action is escaped for the state it stands in. The rules are those of
// a contextual HTML template engine: element text and attribute values are HTML-escaped, URLs
// are filtered and percent-encoded, script values become quoted JS strings, style values must be
// plain CSS words. A value where no escaping makes it safe (a tag or attribute name, a comment)
// is an execution error at that action, so everything before it is still written.

namespace zorlin::util::template_internal {

namespace {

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

}  // namespace

void EscapeHtml(std::string_view name, std::string_view input, Nodes& nodes) {
  ContextWalker walker(name, input);
  const Context end = walker.List(nodes, Context{});
  walker.Finish(nodes, end);
}

}  // namespace zorlin::util::template_internal
