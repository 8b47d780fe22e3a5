#pragma once

// A small text/HTML template engine for the deployment's banner and page templates. It accepts
// the subset those files use: {{.Field}} (blanks allowed inside the braces), {{- and -}} trimming
// of the white space next to an action, {{/* comments */}}, and {{if .Field}}…{{else}}…{{end}}.
// Anything else is a parse error.
//
// In HTML mode each value is escaped for the place where it stands in the page (element text,
// quoted attribute, URL attribute, inside <script> or <style>), decided here from the template,
// never by the caller. A value in a place that cannot be made safe is an execution error.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace zorlin::util {

enum class TemplateMode { kText, kHtml };

// The data a template sees: `.Name` looks up "Name". A bool or a non-empty text is true for
// {{if}}. A field the data lacks is an execution error.
using TemplateValue = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

class Template {
public:
  // `name` appears in error texts, as in "template: banner.txt:3: unexpected \"}\" in operand".
  static Result<Template> Parse(std::string_view name, std::string_view text, TemplateMode mode);

  // Appends the output to `out`. On an execution error, what was written before it stays in
  // `out` and the error is returned.
  Status Execute(std::string& out, const TemplateData& data) const;

  const std::string& name() const noexcept;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorlin::util
