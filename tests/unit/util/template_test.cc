#include "util/template.h"

#include <gtest/gtest.h>

namespace zorlin::util {
namespace {

const TemplateData kUser = {
    {"Name", std::string("alice")},
    {"Connector", std::string("edge-1")},
    {"Empty", std::string()},
    {"Yes", true},
    {"No", false},
};

std::string Render(std::string_view text, TemplateMode mode, const TemplateData& data = kUser) {
  auto t = Template::Parse("t", text, mode);
  if (!t) return "parse error: " + t.error().message();
  std::string out;
  if (auto s = t->Execute(out, data); !s) return out + "|exec error: " + s.error().message();
  return out;
}

TEST(TemplateText, Renders) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"no actions at all\n", "no actions at all\n"},
      {"Hello {{.Name}} on {{.Connector}}!", "Hello alice on edge-1!"},
      {"{{ .Name }}|{{.Name\t}}|{{\n.Name\n}}", "alice|alice|alice"},
      {"<b>{{.Name}}</b> & {{.Yes}}/{{.No}}", "<b>alice</b> & true/false"},
      {"{ {.Name} } }}{ {{.Name}}}", "{ {.Name} } }}{ alice}"},
      // Trimming takes every blank, tab and newline next to the marker and no more.
      {"a  \n\t {{- .Name -}} \n\n b", "aaliceb"},
      {"a {{- .Name}} b", "aalice b"},
      {"a {{.Name -}} b", "a aliceb"},
      {"a {{-.Name}}", "parse error: template: t:1: unexpected \"-\" in command"},
      {"x\n  {{- /* dropped */ -}}\n  y", "xy"},
      {"x {{/* a\nmulti-line {{ comment }} */}} y", "x  y"},
      {"x {{- /* c */}} y", "x y"},
      {"x {{/* c */ -}} y", "x y"},
      // Conditionals: a bool, or a non-empty text, is true.
      {"{{if .Yes}}y{{end}}{{if .No}}n{{end}}", "y"},
      {"{{if .Name}}named{{else}}anon{{end}}", "named"},
      {"{{if .Empty}}named{{else}}anon{{end}}", "anon"},
      {"{{if .Yes}}{{if .No}}a{{else}}b{{if .Name}}c{{end}}{{end}}{{else}}d{{end}}", "bc"},
      {"{{if .No}}{{.Missing}}{{end}}ok", "ok"},
      {"{{- if .Yes }}\n  line\n{{- end }}\n", "\n  line\n"},
      {"{{if .Yes -}}\n  line\n{{- end}}", "line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text, TemplateMode::kText), c.want) << c.text;
  }
}

TEST(TemplateText, ParseErrors) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"line\n{{.Name", "template: banner.txt:2: unclosed action"},
      {"{{.Name }", "template: banner.txt:1: unclosed action"},
      {"{{if .A}}\n{{end", "template: banner.txt:2: unclosed action"},
      {"{{.Name }x}}", "template: banner.txt:1: unexpected \"}\" in operand"},
      {"{{.Name}x}}", "template: banner.txt:1: bad character U+007D '}'"},
      {"{{}}", "template: banner.txt:1: missing value for command"},
      {"{{ }}", "template: banner.txt:1: missing value for command"},
      {"{{/* open", "template: banner.txt:1: unclosed comment"},
      {"{{/* c */ }}", "template: banner.txt:1: comment ends before closing delimiter"},
      {"a\n\n{{end}}", "template: banner.txt:3: unexpected {{end}}"},
      {"{{else}}", "template: banner.txt:1: unexpected {{else}}"},
      {"{{if .Yes}}\nx\n", "template: banner.txt:3: unexpected EOF"},
      {"{{if .Yes}}{{if .No}}{{end}}", "template: banner.txt:1: unexpected EOF"},
      {"{{if .Yes}}a{{else}}b{{else}}c{{end}}", "template: banner.txt:1: expected end; found {{else}}"},
      {"{{if}}{{end}}", "template: banner.txt:1: missing value for if"},
      {"{{if .A .B}}{{end}}", "template: banner.txt:1: unexpected \".B\" in operand"},
      {"{{if not .A}}{{end}}", "template: banner.txt:1: function \"not\" not defined"},
      {"{{if .A}}{{else if .B}}{{end}}", "template: banner.txt:1: unexpected <if> in else"},
      {"{{if .A}}{{end .A}}", "template: banner.txt:1: unexpected \".A\" in end"},
      {"{{.Name | printf \"%s\"}}", "template: banner.txt:1: unexpected \"|\" in operand"},
      {"{{printf \"%s\" .Name}}", "template: banner.txt:1: function \"printf\" not defined"},
      {"{{range .Names}}{{end}}", "template: banner.txt:1: unexpected <range> in command"},
      {"{{.}}", "template: banner.txt:1: unexpected <.> in command"},
      {"{{.A.B}}", "template: banner.txt:1: unexpected \".B\" in operand"},
      {"{{$x := 1}}", "template: banner.txt:1: unexpected \"$\" in command"},
      {"{{.Na\x01me}}", "template: banner.txt:1: bad character U+0001"},
      {"{{\x01}}", "template: banner.txt:1: unrecognized character in action: U+0001"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("banner.txt", c.text, TemplateMode::kText);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
}

TEST(TemplateText, ExecutionErrorKeepsWhatWasWritten) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"Hi {{.Name}}, {{.Nme}}!",
       "Hi alice, |exec error: template: t:1:16: executing \"t\" at <.Nme>: map has no entry for "
       "key \"Nme\""},
      {"a\n  {{if .Yes}}b{{if .Nope}}c{{end}}{{end}}",
       "a\n  b|exec error: template: t:2:19: executing \"t\" at <.Nope>: map has no entry for key "
       "\"Nope\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text, TemplateMode::kText), c.want) << c.text;
  }
}

TEST(Template, ExecutesRepeatedlyAndAppends) {
  auto t = Template::Parse("banner.txt", "[{{.Name}}]", TemplateMode::kText);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->name(), "banner.txt");
  std::string out = "pre";
  ASSERT_TRUE(t->Execute(out, kUser));
  ASSERT_TRUE(t->Execute(out, {{"Name", std::string("bob")}}));
  EXPECT_EQ(out, "pre[alice][bob]");
}

}  // namespace
}  // namespace zorlin::util
