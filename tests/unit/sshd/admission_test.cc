#include "sshd/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorlin::sshd {
namespace {

SourceKey Key(const std::string& ip) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
  }
  return SourceOf(ss);
}

TEST(AdmissionTest, SourcesAreAddressesOrSlash64s) {
  EXPECT_EQ(Key("10.0.0.1"), Key("10.0.0.1"));
  EXPECT_NE(Key("10.0.0.1"), Key("10.0.0.2"));
  EXPECT_EQ(Key("10.0.0.1"), Key("::ffff:10.0.0.1"));
  EXPECT_EQ(Key("2001:db8:1:2::1"), Key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(Key("2001:db8:1:2::1"), Key("2001:db8:1:3::1"));
  EXPECT_NE(Key("0.0.0.0"), Key("::"));
}

TEST(AdmissionTest, OneSourceGetsItsShareAndNoMore) {
  Admission a({.per_source = 2, .start = 100, .rate = 30, .full = 100}, [] { return 0; });
  const auto x = Key("10.0.0.1"), y = Key("2001:db8::1"), y_same_64 = Key("2001:db8::2");
  EXPECT_EQ(a.Take(x), Admit::kYes);
  EXPECT_EQ(a.Take(x), Admit::kYes);
  EXPECT_EQ(a.Take(x), Admit::kSourceFull);
  EXPECT_EQ(a.Take(y), Admit::kYes);
  EXPECT_EQ(a.Take(y_same_64), Admit::kYes);
  EXPECT_EQ(a.Take(y), Admit::kSourceFull);
  EXPECT_EQ(a.total(), 4);
  a.Release(x);
  EXPECT_EQ(a.Take(x), Admit::kYes);
  EXPECT_EQ(a.Take(x), Admit::kSourceFull);
  // A release of a source that holds nothing changes nothing.
  a.Release(Key("10.9.9.9"));
  EXPECT_EQ(a.total(), 4);
}

// Between start and full the chance of a drop rises from the rate to certainty; at full every
// new connection is closed. The draw is fixed, so each case is exact.
TEST(AdmissionTest, RandomEarlyDropBetweenStartAndFull) {
  struct Case {
    int held;  // connections already counted
    int draw;  // the random number in [0, 100)
    Admit want;
  };
  // start 10, rate 30, full 20: the chance is 30% at 10, 65% at 15, 93% at 19.
  const std::vector<Case> cases = {
      {0, 0, Admit::kYes},          {9, 0, Admit::kYes},         {10, 29, Admit::kEarlyDrop},
      {10, 30, Admit::kYes},        {15, 64, Admit::kEarlyDrop}, {15, 65, Admit::kYes},
      {19, 92, Admit::kEarlyDrop},  {19, 93, Admit::kYes},       {20, 99, Admit::kFull},
  };
  for (const auto& c : cases) {
    int draw = 99;  // the fill is never dropped
    Admission a({.per_source = 1, .start = 10, .rate = 30, .full = 20}, [&] { return draw; });
    for (int i = 0; i < c.held; ++i) {
      ASSERT_EQ(a.Take(Key("10.0.0." + std::to_string(i + 1))), Admit::kYes);
    }
    draw = c.draw;
    EXPECT_EQ(a.Take(Key("192.0.2.1")), c.want) << c.held << " held, draw " << c.draw;
    EXPECT_EQ(a.total(), c.held + (c.want == Admit::kYes ? 1 : 0));
  }
}

}  // namespace
}  // namespace zorlin::sshd
