#include "util/proc.h"

#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zorlin::util {
namespace {

using namespace std::chrono_literals;

TEST(Run, CombinesOutputInOrderAndReportsExitStatus) {
  auto r = util::Run("/bin/sh", {"-c", "echo out; echo err >&2; echo out2; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
}

TEST(Run, StderrWithStatusZeroIsSuccess) {
  auto r = util::Run("sh", {"-c", "echo warn >&2"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "warn\n");
}

TEST(Run, MissingCommandFailsWithEmptyOutput) {
  auto r = util::Run("no-such-command-zorlin", {});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "exec: \"no-such-command-zorlin\": executable file not found in $PATH");
  EXPECT_TRUE(r.output.empty());
}

TEST(Run, ArgumentsArePassedVerbatimWithoutAShell) {
  auto r = util::Run("/usr/bin/printf", {"[%s]", "a b", "$HOME", "'q'", "*"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "[a b][$HOME]['q'][*]");
}

TEST(Run, StdinIsEmpty) {
  auto r = util::Run("/bin/cat", {});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "");
}

TEST(Run, InputReachesTheChildWhole) {
  // Far more than a pipe holds, so a writer that waited for the reader would be caught.
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "route replace 10." + std::to_string(i) + ".0.0/24\n";
  auto r = util::Run("/bin/cat", {}, RunOptions{.deadline = 30s, .input = input, .stop = {}});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, input);
}

TEST(Run, StopEndsTheChildAndItsGroupAndSaysSo) {
  testing::TempDir dir;
  const std::string marker = (dir.path() / "started").string();
  std::stop_source source;
  // The stop comes from another thread once the child has shown that it runs, and the deadline
  // is beyond any test's length: only the stop can end this run.
  std::thread stopper([&] {
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(1ms);
    source.request_stop();
  });
  auto r = util::Run("/bin/sh", {"-c", "echo started; sleep 3600 & touch \"$1\"; wait", "sh", marker},
                     RunOptions{.deadline = std::chrono::hours(1), .input = std::nullopt,
                                .stop = source.get_token()});
  stopper.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().errno_value(), ECANCELED);
  EXPECT_EQ(r.output, "started\n");
}

TEST(Run, StoppedBeforeItStartsRunsNothing) {
  testing::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  std::stop_source source;
  source.request_stop();
  auto r = util::Run("/bin/touch", {marker},
                     RunOptions{.deadline = 10s, .input = std::nullopt, .stop = source.get_token()});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().errno_value(), ECANCELED);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, DeadlineKillsChildAndKeepsPartialOutput) {
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the shell to start and write on a loaded machine; the sleep outlasts it by
  // far more than any machine's delay in killing.
  auto r = util::Run("/bin/sh", {"-c", "echo started; sleep 30"}, 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 20s);
}

// The deadline is the child's, whatever happens to its output.
struct DeadlineCase {
  const char* name;
  const char* script;
  std::chrono::milliseconds deadline;
  const char* want_status;  // empty: success
  const char* want_output;
};

class RunDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(RunDeadline, HoldsForTheChildNotItsOutput) {
  const DeadlineCase& c = GetParam();
  auto r = util::Run("/bin/sh", {"-c", c.script}, c.deadline);
  if (std::string(c.want_status).empty()) {
    EXPECT_TRUE(r.status) << r.status.error().message();
  } else {
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.want_status);
  }
  EXPECT_EQ(r.output, c.want_output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunDeadline,
    ::testing::Values(
        // Closing both outputs used to end the watch: the child then ran as long as it liked.
        DeadlineCase{"ClosedOutputThenHangs", "echo early; exec >&- 2>&-; sleep 30", 2s,
                     "signal: killed", "early\n"},
        DeadlineCase{"ExitStatusAfterClosedOutput", "exec >&- 2>&-; exit 4", 20s,
                     "exit status 4", ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A background process keeping the pipe open must not hold the caller after the child itself
// ended.
TEST(Run, EndsWithTheChildNotWithABackgroundProcessHoldingTheOutput) {
  auto r = util::Run("/bin/sh", {"-c", "sleep 30 & echo $!"}, 20s);
  EXPECT_TRUE(r.status) << r.status.error().message();
  const pid_t background = std::atoi(r.output.c_str());
  ASSERT_GT(background, 0) << r.output;
  ::kill(background, SIGKILL);
}

TEST(Run, SignalEndingChildIsReported) {
  auto r = util::Run("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: terminated");
}

TEST(Run, ChildInheritsNoDescriptorsBeyondStdio) {
  // A descriptor opened without close-on-exec, as some libraries do.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = util::Run("/bin/sh", {"-c", "ls /proc/self/fd | wc -l"});
  ::close(fd);
  EXPECT_TRUE(r.status);
  // 0, 1, 2 and the descriptor ls uses to read the directory.
  EXPECT_EQ(r.output, "4\n");
}

TEST(LookPath, FindsAbsolutePath) {
  auto p = LookPath("sh");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->front(), '/');
}

// Sets PATH and the working directory for the life of the object.
class ScopedPathAndDir {
public:
  ScopedPathAndDir(const std::string& path, const std::filesystem::path& dir) {
    if (const char* old = ::getenv("PATH")) old_path_ = old;
    old_dir_ = std::filesystem::current_path();
    ::setenv("PATH", path.c_str(), 1);
    std::filesystem::current_path(dir);
  }
  ~ScopedPathAndDir() {
    std::filesystem::current_path(old_dir_);
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

private:
  std::optional<std::string> old_path_;
  std::filesystem::path old_dir_;
};

// Programs in the working directory or below it are never found through PATH, however PATH
// names that directory; an absolute entry still is.
TEST(LookPath, NeverResolvesThroughTheWorkingDirectory) {
  testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const auto write_tool = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho planted\n";
    ::chmod(file.c_str(), 0755);
  };
  write_tool(tmp.path() / "zorlin-probe");
  write_tool(tmp.path() / "bin" / "zorlin-probe");

  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {"", false},
      {":", false},
      {"/nonexistent-zorlin:", false},
      {":/nonexistent-zorlin", false},
      {"/nonexistent-zorlin::/usr/bin", false},
      {".", false},
      {"bin", false},
      {"./bin", false},
      {(tmp.path() / "bin").string(), true},
  };
  for (const auto& c : cases) {
    ScopedPathAndDir scope(c.path, tmp.path());
    auto p = LookPath("zorlin-probe");
    EXPECT_EQ(static_cast<bool>(p), c.found) << "PATH=" << c.path;
    if (p) {
      EXPECT_EQ(*p, (tmp.path() / "bin" / "zorlin-probe").string());
    }
    auto r = util::Run("zorlin-probe", {}, 10s);
    EXPECT_EQ(r.output.empty(), !c.found) << "PATH=" << c.path;
  }
}

}  // namespace
}  // namespace zorlin::util
