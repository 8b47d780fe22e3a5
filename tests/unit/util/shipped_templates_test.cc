// The banner and page templates the package installs, rendered by the engine the services use
// with the fields the services give them: a template that fails to parse would make every
// client see the built-in fallback instead.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/template.h"

namespace zorlin::util {
namespace {

std::string Shipped(const std::string& name) {
  std::ifstream in(std::string(ZORLIN_TEST_DATA) + "/../../../packaging/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::string Render(const std::string& name, TemplateMode mode, const TemplateData& data) {
  auto t = Template::Parse(name, Shipped(name), mode);
  if (!t) {
    ADD_FAILURE() << t.error().message();
    return "";
  }
  std::string out;
  if (auto s = t->Execute(out, data); !s) ADD_FAILURE() << name << ": " << s.error().message();
  return out;
}

TEST(ShippedTemplates, BannerNamesUserAndConnector) {
  const std::string out =
      Render("banner.txt", TemplateMode::kText, {{"Name", "alice"}, {"Connector", "lab-1"}});
  EXPECT_TRUE(out.starts_with("Hi alice, ")) << out;
  EXPECT_NE(out.find("lab-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("{{"), std::string::npos) << out;
}

TEST(ShippedTemplates, PageNamesUserDeviceAndConnectorAndEscapesThem) {
  const struct {
    const char* name;
    TemplateData data;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"token",
       {{"Name", "<b>eve</b>"}, {"Device", "dev-7"}, {"Platform", "linux"}, {"Connector", "c1"}},
       {"Hi &lt;b&gt;eve&lt;/b&gt;", "<code>dev-7</code>", "(linux)", "<strong>c1</strong>",
        "<title>Example Web Service on c1</title>"},
       {"<b>eve</b>"}},
      {"no token",
       {{"Name", ""}, {"Device", ""}, {"Platform", ""}, {"Connector", "c1"}},
       {"<h1>Hi</h1>", "<strong>c1</strong>"},
       {"from your device", "()"}},
  };
  for (const auto& c : cases) {
    const std::string out = Render("www/index.html", TemplateMode::kHtml, c.data);
    EXPECT_TRUE(out.starts_with("<!DOCTYPE html>")) << c.name << ":\n" << out;
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << c.name << ": " << w;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.name << ": " << a;
  }
}

}  // namespace
}  // namespace zorlin::util
