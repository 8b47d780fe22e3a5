/*
 * Covers the message formatter at run time, through Sprintf's output for the s, d, v, q and x
 * verbs and for user types. It also covers it at compile time, where CheckTemplate sorts source
 * templates into TemplateFault values. Go-style duration text and quoting are checked last.
 */
#include "util/message_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorlin::util {
namespace {

using namespace std::chrono_literals;

// A type that appends its text to the message being made.
struct Appended {
  std::string text;
};
// The hook Sprintf uses for a user type. plus is true only for %+v, which the "+" prefix makes
// visible in the output, and %q quotes the text appended here.
void AppendMessageText(std::string& out, const Appended& a, bool plus) {
  if (plus) out += "+";
  out += a.text;
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list = {"a", "b"};
  // Only text wrapped in RuntimeTemplate can mismatch its arguments, and such a mismatch is
  // written into the output as %!…(MISSING), (EXTRA …) or (NOVERB) rather than rejected.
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
      {Sprintf(RuntimeTemplate("%d %d"), 1), "1 %!d(MISSING)"},
      {Sprintf(RuntimeTemplate("%d"), 1, 2), "1%!(EXTRA 2)"},
      {Sprintf(RuntimeTemplate("100%")), "100%!(NOVERB)"},
      {Sprintf("in=%v, n=%d", Appended{"a\"b"}, 3), "in=a\"b, n=3"},
      {Sprintf("in=%+v;", Appended{"x"}), "in=+x;"},
      {Sprintf("%s", Appended{"x"}), "x"},
      {Sprintf("%q", Appended{"a\"b"}), "\"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What a template written in the source may say about its arguments.
using detail::CheckTemplate;
using detail::TemplateFault;

// Runs CheckTemplate at compile time and keeps only its fault, so each static_assert below breaks
// the build if the check changes.
template <class... Args>
constexpr TemplateFault FaultOf(std::string_view tmpl) {
  return CheckTemplate<Args...>(tmpl).fault;
}

constexpr auto kFits = TemplateFault::kNone;
constexpr auto kCannotPrint = TemplateFault::kVerbCannotPrintArgument;
static_assert(FaultOf<>("plain %% text") == kFits);
static_assert(FaultOf<std::string, int, unsigned, Error>("%s=%d %x %v") == kFits);
static_assert(FaultOf<char[3], std::chrono::nanoseconds, Appended>("%q %v %+v") == kFits);
static_assert(FaultOf<char, int, long>("%q %q %s") == kFits);
static_assert(FaultOf<std::vector<std::uint8_t>, std::optional<int>>("%x %d") == kFits);
static_assert(FaultOf<int>("%d %d") == TemplateFault::kMoreVerbsThanArguments);
static_assert(FaultOf<int, int>("%d") == TemplateFault::kFewerVerbsThanArguments);
// Widths and flags on %d are faults; the only flag these cases accept is the + in %+v.
static_assert(FaultOf<int>("%5d") == TemplateFault::kVerbOtherThanSDVQX);
static_assert(FaultOf<int>("%+d") == TemplateFault::kVerbOtherThanSDVQX);
static_assert(FaultOf<>("100%") == TemplateFault::kEndsInsideAVerb);
// A verb must suit its type: %d rejects strings, bools, chars, durations and vectors of strings,
// and %x rejects doubles and user types.
static_assert(FaultOf<std::string>("%d") == kCannotPrint);
static_assert(FaultOf<bool>("%d") == kCannotPrint);
static_assert(FaultOf<double>("%x") == kCannotPrint);
static_assert(FaultOf<char>("%d") == kCannotPrint);
static_assert(FaultOf<std::chrono::seconds>("%d") == kCannotPrint);
static_assert(FaultOf<Appended>("%x") == kCannotPrint);
static_assert(FaultOf<std::vector<std::string>>("%d") == kCannotPrint);
// argument is the zero-based index of the offending argument: the string is second, so it is 1.
static_assert(CheckTemplate<int, std::string>("%d %d").argument == 1);

// Text that only exists at run time is a template only when the caller says so.
static_assert(!std::is_convertible_v<std::string_view, RuntimeTemplate>);
static_assert(std::is_convertible_v<RuntimeTemplate, MessageTemplate<int>>);

// Larger units come first, with trailing zeros dropped: 90s gives 1m30s and 1100ns gives 1.1µs.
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
      // The longest text there is, which the formatter's buffer has to hold.
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Control bytes and invalid bytes become \x escapes, while valid UTF-8 such as é stays as it is.
TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("h\u00e9"), "\"h\u00e9\"");
}

}  // namespace
}  // namespace zorlin::util
