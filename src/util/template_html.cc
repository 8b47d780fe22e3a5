#include "util/template_html.h"

namespace zorlin::util::template_internal {

void EscapeHtml(std::string_view, std::string_view, Nodes& nodes) {
  for (Node& node : nodes) {
    if (node.kind == Node::kField) node.error = "html/template: HTML mode is not built yet";
    EscapeHtml({}, {}, node.then_nodes);
    EscapeHtml({}, {}, node.else_nodes);
  }
}

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, std::string_view value) {
  if (escapers.empty()) out += value;
}

void AppendEscaped(std::string& out, const std::vector<Escaper>& escapers, bool value) {
  AppendEscaped(out, escapers, value ? std::string_view("true") : std::string_view("false"));
}

}  // namespace zorlin::util::template_internal
