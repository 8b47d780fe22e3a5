#include "web/page.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorlin::web {
namespace {

using json = nlohmann::json;

const token::Time kNow = token::Time(std::chrono::seconds(1'700'000'000));

std::string B64URL(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string Token(json claims) {
  json base = {{"aud", "c"}, {"exp", 1'700'000'600}, {"email", "a@example.com"}};
  base.update(claims);
  return B64URL(R"({"alg":"HS256"})") + "." + B64URL(base.dump()) + "." + B64URL("sig");
}

class PageTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = tmp_.path() / "index.html";
    page_ = std::make_unique<PageTemplate>(file_);
  }
  void Write(const std::string& text) { std::ofstream(file_) << text; }
  Page Render(std::optional<std::string_view> trust) {
    return templateHandler(trust, "lab", *page_, kNow);
  }

  zorlin::testing::TempDir tmp_;
  std::filesystem::path file_;
  std::unique_ptr<PageTemplate> page_;
};

const std::string kGood = Token({{"name", "Alice"},
                                 {"device_id", "dev-1"},
                                 {std::string(token::kCustomClaimsURL), {{"platform", "Linux"}}}});

TEST_F(PageTest, RendersTheTokensFactsOrNothing) {
  Write("{{.Name}}|{{.Device}}|{{.Platform}}|{{.Connector}}");
  struct Case {
    const char* name;
    std::optional<std::string> trust;
    const char* body;
    const char* logged;
  } cases[] = {
      {"good token", kGood, "Alice|dev-1|Linux|lab", "tok name Alice"},
      {"no header", std::nullopt, "|||lab", "JWT parse err:No valid zorlin trust header present"},
      {"empty header", "", "|||lab", "JWT parse err:No valid zorlin trust header present"},
      {"garbage", "garbage", "|||lab",
       "JWT parse err:failed to parse token: invalid number of segments"},
      {"expired", Token({{"name", "A"}, {"exp", 1'600'000'000}}), "|||lab",
       "JWT parse err:expired token 2020-09-13 12:26:40 +0000 UTC"},
      {"no custom claims", Token({{"name", "B"}, {"device_id", "d"}}), "B|d||lab", "tok name B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorlin::testing::LogCapture capture;
    const Page page = Render(c.trust);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, c.body);
    const std::string log = capture.Text();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.trust && !c.trust->empty()) {
      EXPECT_EQ(log.find(*c.trust), std::string::npos) << log;
    }
  }
}

// One thread's scratch serves request after request: each page shows its own request's token
// (never the one before), a token read before is still checked against the clock and its
// claims logged, and a plain greeting in between leaves nothing behind.
TEST_F(PageTest, ReusedScratchShowsEachRequestsOwnToken) {
  Write("{{.Name}}|{{.Device}}|{{.Connector}}");
  const std::string bob = Token({{"name", "Bob"}});
  const token::Time expired = token::Time(std::chrono::seconds(1'700'000'601));
  struct Step {
    std::optional<std::string> trust;
    token::Time now;
    const char* body;
    const char* logged;
  } steps[] = {
      {kGood, kNow, "Alice|dev-1|lab", "tok name Alice"},
      {kGood, kNow, "Alice|dev-1|lab", "tok name Alice"},
      {kGood, expired, "||lab", "JWT parse err:expired token"},
      {std::nullopt, kNow, "||lab", "JWT parse err:No valid zorlin trust header present"},
      {bob, kNow, "Bob||lab", "tok name Bob"},
      {"garbage", kNow, "||lab", "invalid number of segments"},
      {kGood, kNow, "Alice|dev-1|lab", "tok name Alice"},
  };
  PageScratch scratch;
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    zorlin::testing::LogCapture capture;
    std::optional<std::string_view> trust;
    if (step.trust) trust = *step.trust;
    EXPECT_EQ(templateHandler(trust, "lab", *page_, step.now, scratch), kHTMLType);
    EXPECT_EQ(scratch.body, step.body);
    const std::string log = capture.Text();
    EXPECT_NE(log.find(step.logged), std::string::npos) << log;
  }
}

TEST_F(PageTest, EscapesValuesForWhereTheyStand) {
  Write("<p title=\"{{.Name}}\">{{.Name}}</p><a href=\"/u?n={{.Name}}\">");
  const Page page = Render(Token({{"name", "<b>\"x\"&"}}));
  EXPECT_EQ(page.body,
            "<p title=\"&lt;b&gt;&#34;x&#34;&amp;\">&lt;b&gt;&#34;x&#34;&amp;</p>"
            "<a href=\"/u?n=%3cb%3e%22x%22%26\">");
}

TEST_F(PageTest, UnusableTemplateGivesThePlainGreeting) {
  const std::string greeting =
      "Hi Alice, you're viewing this page from your device dev-1 because you have successfully "
      "accessed\nExample Web Service running on the connector: lab\nNow, go forth, publish your "
      "own services and protect the world with zero trust access!";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"unclosed action", "<p>{{.Name</p>"},
      {"unclosed if", "{{if .Name}}<p>"},
      {"unknown action", "{{range .Name}}{{end}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    if (c.text) Write(*c.text);
    zorlin::testing::LogCapture capture;
    const Page page = Render(kGood);
    EXPECT_EQ(page.content_type, "text/plain");
    EXPECT_EQ(page.body, greeting);
    const std::string log = capture.Text();
    EXPECT_NE(log.find("[EROR]"), std::string::npos);
    EXPECT_NE(log.find("unable to load template " + file_.string() + "\n"), std::string::npos)
        << log;
  }
}

TEST_F(PageTest, ExecutionErrorKeepsWhatWasWritten) {
  Write("<p>{{.Name}} then {{.Nope}} never</p>");
  const Page page = Render(kGood);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>Alice then ");
}

TEST_F(PageTest, AChangedTemplateShowsWithTheNextRequest) {
  Write("one {{.Name}}");
  EXPECT_EQ(Render(kGood).body, "one Alice");
  EXPECT_EQ(Render(kGood).body, "one Alice");
  // The same size, written in place.
  Write("two {{.Name}}");
  EXPECT_EQ(Render(kGood).body, "two Alice");
  // Replaced by another file.
  std::ofstream(tmp_.path() / "next.html") << "three {{.Name}}";
  std::filesystem::rename(tmp_.path() / "next.html", file_);
  EXPECT_EQ(Render(kGood).body, "three Alice");
  // Broken, removed, and back.
  Write("{{.Name");
  EXPECT_EQ(Render(kGood).content_type, "text/plain");
  std::filesystem::remove(file_);
  EXPECT_EQ(Render(kGood).content_type, "text/plain");
  Write("four {{.Name}}");
  EXPECT_EQ(Render(kGood).body, "four Alice");
}

}  // namespace
}  // namespace zorlin::web
