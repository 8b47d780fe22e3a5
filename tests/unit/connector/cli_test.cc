#include "connector/cli.h"

#include <gtest/gtest.h>

namespace zorlin::connector {
namespace {

const std::string kRev = SourceRevision();
const std::string kVersionLine = "Zorlin Connector v1.3.0 Rev " + kRev + "\n";
const std::string kUsage = "\nZorlin Connector v1.3.0 Rev " + kRev +
                           "\n\n"
                           "connector [OPTIONS] [stop-net]\n\nOptions:\n"
                           "      --help      print help\n"
                           "      --version   print version of connector\n"
                           "\n";

std::string Failure(const std::string& message) { return message + "\n" + kUsage; }

TEST(CommandLine, RevisionIsFortyHexDigits) {
  ASSERT_EQ(kRev.size(), 40u);
  EXPECT_EQ(kRev.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<RunKind> run;
    int code;
    std::string out, err;
  };
  const auto D = RunKind::kDaemon;
  const auto S = RunKind::kStopNet;
  const Case cases[] = {
      {{"connector"}, D, 0, "", ""},
      {{"connector", "stop-net"}, S, 0, "", ""},
      {{"connector", "stop-net", "now"}, S, 0, "", ""},
      {{"connector", "now", "stop-net"}, D, 0, "", ""},
      {{"connector", "--", "stop-net"}, D, 0, "", ""},
      {{"connector", "-", "stop-net"}, D, 0, "", ""},
      {{"connector", "--version"}, std::nullopt, 0, "", kVersionLine},
      {{"connector", "--version", "--help"}, std::nullopt, 0, "", kVersionLine},
      {{"connector", "--help", "--version"}, std::nullopt, 0, "", kVersionLine},
      {{"connector", "stop-net", "--version"}, std::nullopt, 0, "", kVersionLine},
      {{"connector", "--help", "stop-net"}, std::nullopt, 0, "", kUsage},
      {{"connector", "--help"}, std::nullopt, 0, "", kUsage},
      {{"connector", "--version=false"}, D, 0, "", ""},
      {{"connector", "--version=true", "--version=0"}, D, 0, "", ""},
      {{"connector", "--version=T"}, std::nullopt, 0, "", kVersionLine},
      {{"connector", "--", "--version"}, D, 0, "", ""},
      {{"connector", "--verbose"}, std::nullopt, 2, "unknown flag: --verbose\n",
       Failure("unknown flag: --verbose")},
      {{"connector", "--verbose=1"}, std::nullopt, 2, "unknown flag: --verbose\n",
       Failure("unknown flag: --verbose")},
      {{"connector", "-x"}, std::nullopt, 2, "unknown shorthand flag: 'x' in -x\n",
       Failure("unknown shorthand flag: 'x' in -x")},
      {{"connector", "-vh"}, std::nullopt, 2, "unknown shorthand flag: 'v' in -vh\n",
       Failure("unknown shorthand flag: 'v' in -vh")},
      {{"connector", "---help"}, std::nullopt, 2, "bad flag syntax: ---help\n",
       Failure("bad flag syntax: ---help")},
      {{"connector", "--=x"}, std::nullopt, 2, "bad flag syntax: --=x\n",
       Failure("bad flag syntax: --=x")},
      {{"connector", "-h"}, std::nullopt, 2, "help requested\n", kUsage},
      // The first error stops parsing: a later --version is never seen.
      {{"connector", "--verbose", "--version"}, std::nullopt, 2, "unknown flag: --verbose\n",
       Failure("unknown flag: --verbose")},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.argv) name += a + " ";
    const ParseResult r = ParseCommandLine(c.argv);
    EXPECT_EQ(r.run, c.run) << name;
    EXPECT_EQ(r.exit_code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(CommandLine, InvalidBooleanValueIsACommandLineError) {
  const ParseResult r = ParseCommandLine({"connector", "--help=maybe"});
  EXPECT_FALSE(r.run);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("\"maybe\""), std::string::npos);
  EXPECT_EQ(r.err, Failure(r.out.substr(0, r.out.size() - 1)));
}

TEST(CommandLine, UsageNamesProgramAsInvoked) {
  const ParseResult r = ParseCommandLine({"/usr/sbin/connector", "--help"});
  EXPECT_NE(r.err.find("\n/usr/sbin/connector [OPTIONS] [stop-net]\n"), std::string::npos);
}

}  // namespace
}  // namespace zorlin::connector
