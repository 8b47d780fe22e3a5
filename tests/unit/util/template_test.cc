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

const TemplateData kPage = {
    {"Name", std::string("alice")},
    {"Empty", std::string()},
    {"Yes", true},
    {"No", false},
    {"X", std::string("<b>\"Tom\" & 'Jerry'+</b>")},
    {"Nul", std::string("a\0b", 3)},
    {"Lines", std::string("a\u2028b\r\n")},
    {"Script", std::string("javascript:alert(1)")},
    {"Spaced", std::string(" javascript:alert(1)")},
    {"Https", std::string("HTTPS://example.com/a b/%41%zz")},
    {"Mail", std::string("mailto:bob@example.com")},
    {"Relative", std::string("/a b?c=d&e#f")},
    {"ColonPath", std::string("a/b:c")},
    {"Color", std::string("#ff0000")},
    {"Evil", std::string("expression(alert(1))")},
    {"Rule", std::string("red; background: url(x)")},
    {"Dots", std::string("a.b*")},
    {"Srcset", std::string("a.png 1x, javascript:x 2x,b c.png 3x")},
};

TEST(TemplateHtml, EscapesForTheContext) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      // Element text and RCDATA: the HTML specials, and NUL replaced.
      {"<p>{{.X}}</p>", "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;</p>"},
      {"<title>{{.X}}</title>", "<title>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;</title>"},
      {"<textarea>{{.Nul}}</textarea>", "<textarea>a\uFFFDb</textarea>"},
      {"a < b, {{.Name}}", "a < b, alice"},
      {"<!DOCTYPE html><!-- note --><p>{{.Name}}", "<!DOCTYPE html><!-- note --><p>alice"},
      {"<p>{{.Yes}}</p>", "<p>true</p>"},
      // Attribute values, quoted either way or not at all.
      {"<a title=\"{{.X}}\">", "<a title=\"&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;\">"},
      {"<a title='{{.Name}} {{.X}}'>", "<a title='alice &lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;'>"},
      {"<a title={{.X}}>", "<a title=&lt;b&gt;&#34;Tom&#34;&#32;&amp;&#32;&#39;Jerry&#39;&#43;&lt;/b&gt;>"},
      {"<a title= {{.Empty}} id=x>", "<a title= ZgotmplZ id=x>"},
      {"<input checked title=\"{{.Name}}\"/>", "<input checked title=\"alice\"/>"},
      // URLs: a value at the start is filtered to safe schemes, then normalised; in the query
      // it is escaped whole.
      {"<a href=\"{{.Script}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Spaced}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a HREF='{{.Https}}'>", "<a HREF='HTTPS://example.com/a%20b/%41%25zz'>"},
      {"<a href=\"{{.Mail}}\">", "<a href=\"mailto:bob@example.com\">"},
      {"<a href=\"{{.Relative}}\">", "<a href=\"/a%20b?c=d&amp;e#f\">"},
      {"<a href=\"{{.ColonPath}}\">", "<a href=\"a/b:c\">"},
      {"<a href=\"/find?q={{.Relative}}&x={{.Script}}\">",
       "<a href=\"/find?q=%2fa%20b%3fc%3dd%26e%23f&x=javascript%3aalert%281%29\">"},
      {"<a href=\"/u/{{.Script}}\">", "<a href=\"/u/javascript:alert%281%29\">"},
      {"<img src={{.Script}}>", "<img src=#ZgotmplZ>"},
      {"<form action=\"{{.Script}}\"><div data-uri=\"{{.Script}}\">",
       "<form action=\"#ZgotmplZ\"><div data-uri=\"#ZgotmplZ\">"},
      {"<img srcset=\"{{.Srcset}}\">", "<img srcset=\"a.png 1x,#ZgotmplZ,#ZgotmplZ\">"},
      // Script: a value is a quoted JS string; inside literals only escaped.
      {"<script>var x = {{.X}};</script>",
       "<script>var x = \"\\u003cb\\u003e\\u0022Tom\\u0022 \\u0026 \\u0027Jerry\\u0027\\u002b\\u003c\\/b\\u003e\";</script>"},
      {"<script>var s = '{{.Lines}}';</script>", "<script>var s = 'a\\u2028b\\r\\n';</script>"},
      {"<script>var b = {{.Yes}};</script>", "<script>var b =  true ;</script>"},
      {"<script>var r = /^{{.Dots}}$/;</script>", "<script>var r = /^a\\.b\\*$/;</script>"},
      {"<script>var r = x / {{.Name}} / 2;</script>", "<script>var r = x / \"alice\" / 2;</script>"},
      {"<script>var t = `${a}-{{.Dots}}`;</script>", "<script>var t = `${a}-a.b*`;</script>"},
      {"<script>var t = `${ {a:1}[{{.Name}}] }`;</script>",
       "<script>var t = `${ {a:1}[\"alice\"] }`;</script>"},
      {"<script>\"</script>\"</script><p>{{.X}}",
       "<script>\"</script>\"</script><p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&#43;&lt;/b&gt;"},
      {"<button onclick=\"f({{.Name}}, &quot;{{.Name}}&quot;)\">",
       "<button onclick=\"f(&#34;alice&#34;, &quot;alice&quot;)\">"},
      // Style: only plain values get through.
      {"<style>p { color: {{.Color}} }</style>", "<style>p { color: #ff0000 }</style>"},
      {"<style>p { color: {{.Evil}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{.Rule}}\">", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { font-family: \"{{.X}}\" }</style>",
       "<style>p { font-family: \"\\3c b\\3e\\22Tom\\22  \\26  \\27Jerry\\27\\2b\\3c\\2f b\\3e \" }</style>"},
      {"<style>p { background: url({{.Script}}) }</style>", "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<style>p { background: url('{{.Relative}}') }</style>",
       "<style>p { background: url('/a%20b?c=d&e#f') }</style>"},
      // Conditionals and trimming.
      {"<a class=\"{{if .Yes}}on{{else}}off{{end}}\" href=\"{{if .No}}/x{{else}}/y{{end}}\">",
       "<a class=\"on\" href=\"/y\">"},
      {"<p {{- if .Yes}} hidden{{end}}>\n  {{- .Name -}}\n</p>", "<p hidden>alice</p>"},
      {"<p title={{if .Yes}}{{.Name}}{{end}}>", "<p title=alice>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text, TemplateMode::kHtml, kPage), c.want) << c.text;
  }
}

TEST(TemplateHtml, UnsafePlacesFailWhereTheyStand) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<p>ok</p><{{.Name}}>", "<p>ok</p><|exec error: html/template:t:1:12: {{.Name}} appears in a tag name"},
      {"</{{.Name}}>", "</|exec error: html/template:t:1:4: {{.Name}} appears in a tag name"},
      {"<a {{.Name}}>", "<a |exec error: html/template:t:1:5: {{.Name}} appears in an attribute name"},
      {"<a{{.Name}}>", "<a|exec error: html/template:t:1:4: {{.Name}} appears in an attribute name"},
      {"<a href=x {{.Name}}=y>", "<a href=x |exec error: html/template:t:1:12: {{.Name}} appears in an attribute name"},
      {"<p>{{.Name}}<!-- {{.Name}} -->",
       "<p>alice<!-- |exec error: html/template:t:1:19: {{.Name}} appears inside an HTML comment"},
      {"<script>\n// {{.Name}}\n</script>",
       "<script>\n// |exec error: html/template:t:2:5: {{.Name}} appears inside a JS comment"},
      {"<style>/* {{.Name}} */</style>",
       "<style>/* |exec error: html/template:t:1:12: {{.Name}} appears inside a CSS comment"},
      {"<a href=\"{{if .Yes}}/x?{{end}}{{.Name}}\">",
       "<a href=\"/x?|exec error: html/template:t:1:32: {{.Name}} appears in an ambiguous context within a URL"},
      {"<p {{if .Yes}}title=\"{{end}}>x",
       "<p title=\"|exec error: html/template:t:1:8: {{if}} branches end in different contexts: attribute in an attribute value, tag"},
      {"{{if .No}}<{{.Name}}>{{end}}<p>{{.Name}}</p>",
       "|exec error: html/template:t:1:13: {{.Name}} appears in a tag name"},
      {"<a b\"c>{{.Name}}", "<a b\"c>|exec error: html/template:t: \"\\\"\" in attribute name: \" b\\\"c>\""},
      {"<a title=x`y>{{.Name}}", "<a title=x`y>|exec error: html/template:t: \"`\" in unquoted attr: \"x`y\""},
      {"<script>var x = a{{if .Yes}}+{{end}} /x/</script>", "<script>var x = a+ /x/</script>|exec error: html/template:t: '/' could start a division or regexp: \"/x/\""},
      {"<a title=\"x>{{.Name}}", "<a title=\"x>alice|exec error: html/template:t: ends in a non-text context: attribute in an attribute value"},
      {"<p>{{.Missing}}",
       "<p>|exec error: template: t:1:5: executing \"t\" at <.Missing>: map has no entry for key \"Missing\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text, TemplateMode::kHtml, kPage), c.want) << c.text;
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
