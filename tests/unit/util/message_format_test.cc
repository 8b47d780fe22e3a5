#include "util/message_format.h"

#include <gtest/gtest.h>

namespace zorlin::util {
namespace {

using namespace std::chrono_literals;

// A type that appends its text to the message being made.
struct Appended {
  std::string text;
};
void AppendMessageText(std::string& out, const Appended& a, bool plus) {
  if (plus) out += "+";
  out += a.text;
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list = {"a", "b"};
  const Case cases[] = {
      {Sprintf("plain %% text"), "plain % text"},
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v %v", true, -7), "true -7"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("unknown shorthand flag: %q in -%s", 'x', "x"), "unknown shorthand flag: 'x' in -x"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%+v", std::string("rec")), "rec"},
      {Sprintf("rtt=%v", 1234567ns), "rtt=1.234567ms"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("in=%v, n=%d", Appended{"a\"b"}, 3), "in=a\"b, n=3"},
      {Sprintf("in=%+v;", Appended{"x"}), "in=+x;"},
      {Sprintf("%s", Appended{"x"}), "x"},
      {Sprintf("%q", Appended{"a\"b"}), "\"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatDuration, MatchesGoText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},    {1234567ns, "1.234567ms"}, {1500ms, "1.5s"},
      {90s, "1m30s"},       {3600s, "1h0m0s"},      {-5s, "-5s"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("h\u00e9"), "\"h\u00e9\"");
}

}  // namespace
}  // namespace zorlin::util
