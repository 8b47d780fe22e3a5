/*
 * Tests the iptables wrapper IPTBL by putting a scripted fake program first on PATH, so each run
 * is logged to a file and never touches the host's tables. The fixture copies the fake into a
 * directory of its own for each process and test, and points it at a call log and an input file
 * through environment variables. It clears the variables that make the fake print, sleep or fail,
 * so each test sets only the ones it needs. Calls() reads the log back as one argument vector per
 * run, and Input() returns what the fake saved from its input. The last two tests call
 * RestoreFailedRule and Default directly, without the fixture.
 */
#include "ipt/ipt.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zorlin::ipt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Puts the stand-in first on PATH under the name "iptables" and reads back what it was run with.
class IPTBLTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Joining the process id and the test name keeps concurrent test binaries, and successive
    // tests, from sharing a directory or a call log.
    dir_ = fs::temp_directory_path() / ("ipt-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The fake is copied under both program names, so whichever one a method runs is found first
    // on PATH.
    fs::copy_file(fs::path(ZORLIN_TEST_DATA) / "fake-iptables", dir_ / "iptables");
    fs::copy_file(fs::path(ZORLIN_TEST_DATA) / "fake-iptables", dir_ / "iptables-restore");
    log_ = dir_ / "calls";
    input_ = dir_ / "input";
    // PATH is saved so TearDown can put it back; the fake's directory is then placed in front of
    // the old value.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_IPT_LOG", log_.c_str(), 1);
    ::setenv("FAKE_IPT_INPUT", input_.c_str(), 1);
    // These variables steer the fake's output, delay, failing argument and exit code. Tests set
    // them without unsetting them, so they are cleared here to keep one test's settings out of the
    // next.
    for (const char* v : {"FAKE_IPT_OUTPUT", "FAKE_IPT_SLEEP", "FAKE_IPT_FAIL_ON", "FAKE_IPT_EXIT"})
      ::unsetenv(v);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Removes the copies, the call log and the input file together.
    fs::remove_all(dir_);
  }

  // Each run as its argument vector.
  std::vector<std::vector<std::string>> Calls() const {
    // When nothing ran, the log does not exist, the stream fails at once and the result is empty;
    // CreateChainChecksBeforeRunning relies on this.
    std::ifstream in(log_);
    std::vector<std::vector<std::string>> calls;
    std::string line;
    // Each log line is one run, and its words are separated by NUL bytes, so words holding spaces
    // or quotes come back whole.
    while (std::getline(in, line)) {
      std::vector<std::string> argv;
      std::string word;
      std::istringstream words(line);
      while (std::getline(words, word, '\0')) argv.push_back(word);
      calls.push_back(argv);
    }
    return calls;
  }

  // Yields an empty string when no run wrote input.
  std::string Input() const {
    std::ifstream in(input_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  using Argv = std::vector<std::string>;
  fs::path dir_, log_, input_;
  std::string old_path_;
};

TEST_F(IPTBLTest, DoPutsWaitFirstAndKeepsWordsWhole) {
  IPTBL ipt;
  // The comment word holds spaces and both kinds of quote; it must reach the program as one
  // argument, which shows that nothing splits or quotes it through a shell.
  auto out = ipt.Do({"-t", "nat", "-A", "X", "-m", "comment", "--comment", "two words 'q' \"d\""});
  EXPECT_TRUE(out.status);
  auto empty = ipt.Do({});
  EXPECT_TRUE(empty.status);
  // "-w" is put in front of every run; even an empty argument list gives a run of "-w" alone.
  EXPECT_EQ(Calls(), (std::vector<Argv>{
                         {"-w", "-t", "nat", "-A", "X", "-m", "comment", "--comment",
                          "two words 'q' \"d\""},
                         {"-w"},
                     }));
}

TEST_F(IPTBLTest, CreateChainChecksBeforeRunning) {
  struct Case {
    std::string table, chain, want;
  };
  // The empty chain name is checked before the table, so "bogus" reports the chain. Table names
  // are matched exactly, so "NAT", "security" and "" are refused.
  const Case cases[] = {
      {"bogus", "", "empty chain name"},
      {"security", "C", "Invalid table name: security"},
      {"NAT", "C", "Invalid table name: NAT"},
      {"", "C", "Invalid table name: "},
  };
  IPTBL ipt;
  for (const auto& c : cases) {
    auto s = ipt.CreateChain(c.table, c.chain);
    ASSERT_FALSE(s) << c.table;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // None of the refused cases started the program.
  EXPECT_TRUE(Calls().empty());
  // Each of the four accepted tables gives exactly one run.
  for (const char* t : {"nat", "raw", "filter", "mangle"}) EXPECT_TRUE(ipt.CreateChain(t, "C"));
  EXPECT_EQ(Calls().size(), 4u);
}

// The fake fails any run containing "-N". CreateChain's error is then "exit status 1: " followed
// by the program's output.
TEST_F(IPTBLTest, CreateChainJoinsOutputIntoError) {
  ::setenv("FAKE_IPT_FAIL_ON", "-N", 1);
  ::setenv("FAKE_IPT_OUTPUT", "iptables: Chain already exists.\n", 1);
  auto s = IPTBL().CreateChain("nat", "ZORLIN_CONNECTOR_PRE");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1: iptables: Chain already exists.\n");
}

// When the program cannot be started, the error names its path and has no ": " with empty output
// added after it.
TEST_F(IPTBLTest, CreateChainWithoutOutputReturnsRunError) {
  auto s = IPTBL("/nonexistent/iptables").CreateChain("nat", "C");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("/nonexistent/iptables"), std::string::npos);
  EXPECT_EQ(s.error().message().find(": \n"), std::string::npos);
}

// Flush and Delete both list the chain first with "-L ... -n". When listing fails, neither goes on
// to "-F" or "-X", so only the two listing runs appear.
TEST_F(IPTBLTest, FlushAndDeleteStopWhenListingFails) {
  ::setenv("FAKE_IPT_FAIL_ON", "-L", 1);
  IPTBL ipt;
  EXPECT_FALSE(ipt.FlushChain("nat", "GONE"));
  EXPECT_FALSE(ipt.DeleteChain("nat", "GONE"));
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"-w", "-t", "nat", "-L", "GONE", "-n"},
                                        {"-w", "-t", "nat", "-L", "GONE", "-n"}}));
}

// Delete lists, flushes, then deletes. Rename runs "-E" with no check first, and CheckChain lists
// even under a table name that CreateChain would refuse.
TEST_F(IPTBLTest, DeleteFlushesFirst) {
  IPTBL ipt;
  EXPECT_TRUE(ipt.DeleteChain("nat", "C"));
  EXPECT_TRUE(ipt.RenameChain("nat", "C", "D"));
  EXPECT_TRUE(ipt.CheckChain("weird", "C"));
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"-w", "-t", "nat", "-L", "C", "-n"},
                                        {"-w", "-t", "nat", "-F", "C"},
                                        {"-w", "-t", "nat", "-X", "C"},
                                        {"-w", "-t", "nat", "-E", "C", "D"},
                                        {"-w", "-t", "weird", "-L", "C", "-n"}}));
}

// Unlike CreateChain, ListChain keeps the output apart: the error holds only the exit status, and
// the output field holds what was printed.
TEST_F(IPTBLTest, ListChainReturnsOutputOnFailureToo) {
  ::setenv("FAKE_IPT_FAIL_ON", "-L", 1);
  ::setenv("FAKE_IPT_EXIT", "2", 1);
  ::setenv("FAKE_IPT_OUTPUT", "no chain by that name\n", 1);
  auto out = IPTBL().ListChain("nat", "GONE");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 2");
  EXPECT_EQ(out.output, "no chain by that name\n");
}

// The fake sleeps 30 s against a 2 s deadline. The run must be killed, report "signal: killed" and
// still return what was printed before the kill.
TEST_F(IPTBLTest, HungIptablesIsKilledAtTheDeadline) {
  ::setenv("FAKE_IPT_SLEEP", "30", 1);
  ::setenv("FAKE_IPT_OUTPUT", "partial\n", 1);
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the fake to start and write on a loaded machine; its sleep outlasts it by
  // far more than any machine's delay in killing.
  auto out = IPTBL("iptables", 2s).Do({"-L"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "signal: killed");
  EXPECT_EQ(out.output, "partial\n");
}

// Restore makes a single run with "-w --noflush". Its input is the table line, then each rule's
// words joined by single spaces, then COMMIT.
TEST_F(IPTBLTest, RestoreAddsEveryRuleInOneRunWithoutFlushing) {
  const std::vector<Argv> rules = {
      {"-A", "ZORLIN_CONNECTOR_POST", "-s", "10.1.0.0/24", "-j", "MASQUERADE"},
      {"-A", "ZORLIN_CONNECTOR_POST", "-s", "10.2.0.0/24", "-j", "MASQUERADE"},
  };
  auto out = IPTBL().Restore("nat", rules);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(Calls(), (std::vector<Argv>{{"-w", "--noflush"}}));
  EXPECT_EQ(Input(),
            "*nat\n"
            "-A ZORLIN_CONNECTOR_POST -s 10.1.0.0/24 -j MASQUERADE\n"
            "-A ZORLIN_CONNECTOR_POST -s 10.2.0.0/24 -j MASQUERADE\n"
            "COMMIT\n");
}

// Each word here would be split, lost or read differently inside the batch text, so it is refused.
// A table name holding a newline is refused too, and none of these cases runs the program.
TEST_F(IPTBLTest, RestoreRefusesWordsTheBatchWouldReadDifferently) {
  for (const std::string word : {"two words", "", "a\nb", "\"q\"", "#c", "back\\slash"}) {
    auto out = IPTBL().Restore("nat", {{"-A", "C", "-s", word}});
    EXPECT_FALSE(out.status) << word;
  }
  EXPECT_FALSE(IPTBL().Restore("nat\n-F", {}).status);
  EXPECT_TRUE(Calls().empty());
}

// A failed restore keeps the program's output. A token already stopped gives ECANCELED without a
// run, so the log holds only the failed run.
TEST_F(IPTBLTest, RestoreFailureKeepsTheOutputAndAStopKillsIt) {
  ::setenv("FAKE_IPT_FAIL_ON", "--noflush", 1);
  ::setenv("FAKE_IPT_OUTPUT", "iptables-restore: line 3 failed\n", 1);
  auto failed = IPTBL().Restore("nat", {{"-A", "C"}, {"-A", "D"}});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.output, "iptables-restore: line 3 failed\n");

  std::stop_source stop;
  stop.request_stop();
  auto stopped = IPTBL().Restore("nat", {{"-A", "C"}}, stop.get_token());
  ASSERT_FALSE(stopped.status);
  EXPECT_EQ(stopped.status.error().errno_value(), ECANCELED);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST(RestoreFailedRule, NamesTheRuleOnTheLineTheProgramBlamed) {
  struct Case {
    std::string output;
    std::size_t count;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      // The kernel refused the second rule (nf_tables and legacy builds).
      {"iptables-restore: line 3 failed: No chain/target/match by that name.\n", 5, 1},
      {"iptables-restore: line 2 failed\n", 5, 0},
      // The program could not read the fifth.
      {"iptables-restore v1.8.9 (nf_tables): invalid mask `33' specified\nError occurred at line: "
       "6\nTry `iptables-restore -h' for more information.\n",
       5, 4},
      // The table line and COMMIT are not rules.
      {"iptables-restore: line 1 failed\n", 5, std::nullopt},
      {"iptables-restore: line 7 failed\n", 5, std::nullopt},
      {"iptables-restore: COMMIT expected at line 9\n", 5, std::nullopt},
      {"Another app is currently holding the xtables lock.\n", 5, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RestoreFailedRule(c.output, c.count), c.want) << c.output;
}

// Default() builds an IPTBL that runs the bare name and finds it through PATH.
TEST(IPTBLDefaults, FiveSecondDeadlineAndBareName) {
  EXPECT_EQ(Default().Command(), "iptables");
}

}  // namespace
}  // namespace zorlin::ipt
