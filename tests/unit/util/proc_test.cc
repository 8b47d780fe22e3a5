#include "util/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(Run, DeadlineKillsChildAndKeepsPartialOutput) {
  const auto start = std::chrono::steady_clock::now();
  auto r = util::Run("/bin/sh", {"-c", "echo started; sleep 30"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);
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

}  // namespace
}  // namespace zorlin::util
