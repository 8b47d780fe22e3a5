// A log file that cannot be written: said once on the console, the lines lost counted, and the
// loggers never held up.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/rotate.h"
#include "log/watched_writer.h"
#include "log_testing.h"

namespace zorlin::log {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
using testing::FakeClock;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;

constexpr std::string_view kFailed = "log file not written: ";
constexpr std::string_view kAgain = "log file written again: ";

// A file that takes writes, or fails them as a full disk does.
class SwitchedWriter final : public Writer {
public:
  util::Result<std::size_t> Write(std::string_view bytes) override {
    if (*failing) return util::Fail(util::Error("write f: no space left on device", ENOSPC));
    *text += bytes;
    return bytes.size();
  }
  std::size_t MaxWrite() const override { return 100; }
  std::shared_ptr<bool> failing = std::make_shared<bool>(false);
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
};

TEST(WatchedWriter, FailureAndRecoveryAreEachSaidOnceAndLostLinesCounted) {
  FakeClock clock(sys_days(2024y / March / 5) + 13h);
  auto inner = std::make_unique<SwitchedWriter>();
  auto failing = inner->failing;
  auto file = inner->text;
  std::vector<Record> console;
  WatchedWriter w(std::move(inner), [&](const Record& r) { console.push_back(r); },
                  clock.Function(), 60s);
  auto said = [&](std::string_view what) {
    int n = 0;
    for (const auto& r : console) n += r.message.starts_with(what);
    return n;
  };

  struct Step {
    const char* what;
    seconds advance;
    bool fail;
    int writes;     // of two lines each
    int failed;     // console lines saying the file failed, so far
    int again;      // console lines saying it works again, so far
    int lost_said;  // lines the last "written again" line in the file counts; -1 none new
  };
  const Step steps[] = {
      {"healthy", 0s, false, 3, 0, 0, -1},
      {"disk full: said once for many writes", 1s, true, 500, 1, 0, -1},
      {"space again: said once, with the count", 5s, false, 3, 1, 1, 1000},
      {"full again soon after: counted in the file only", 5s, true, 10, 1, 1, -1},
      {"and space again", 5s, false, 1, 1, 1, 20},
      {"full again a quiet span after the last saying", 60s, true, 4, 2, 1, -1},
      {"space again", 1s, false, 1, 2, 2, 8},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(s.advance);
    *failing = s.fail;
    const std::size_t file_before = file->size();
    for (int i = 0; i < s.writes; ++i) EXPECT_EQ(w.Write("one\ntwo\n").has_value(), !s.fail);
    EXPECT_EQ(said(kFailed), s.failed);
    EXPECT_EQ(said(kAgain), s.again);
    const std::string added = file->substr(file_before);
    if (s.fail) {
      EXPECT_EQ(added, "");
    } else if (s.lost_said >= 0) {
      // The file says what it lost just before the lines that follow the gap.
      const auto lines = SplitLines(added);
      ASSERT_EQ(lines.size(), 1u + 2u * static_cast<std::size_t>(s.writes)) << added;
      EXPECT_TRUE(testing::Glob("[*] [WARN] (log.WatchedWriter.Recovered:#*) log file written "
                                "again: " + std::to_string(s.lost_said) + " lines were lost",
                                lines[0]))
          << lines[0];
    } else {
      EXPECT_EQ(added, "one\ntwo\none\ntwo\none\ntwo\n");
    }
  }
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console[0].level, Level::EROR);
  EXPECT_EQ(console[0].message,
            "log file not written: write f: no space left on device; its lines are dropped until "
            "it can be written again");
}

TEST(WatchedWriter, ALineTooLongForTheFileIsNoFailureOfTheFile) {
  auto inner = std::make_unique<SwitchedWriter>();
  auto failing = inner->failing;
  auto file = inner->text;
  int said = 0;
  WatchedWriter w(std::move(inner), [&](const Record&) { ++said; });
  *failing = true;  // refuses the line, as the rotating writer refuses one longer than a file
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
  *failing = false;
  EXPECT_TRUE(w.Write("next\n"));
  EXPECT_EQ(said, 0);
  EXPECT_EQ(*file, "next\n");
}

// A file whose every write fails with ENOSPC, as the kernel's /dev/full does: loggers on several
// threads go on, the console gets every line and one word about the file, and closing returns.
class FullFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    Close();
    console_path_ = dir_.path() / "console.out";
    console_fd_ = ::open(console_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console_fd_, 0);
    paths_.directory = dir_.path() / "logs";
    paths_.rotation.file = paths_.directory / "connector.log";
    paths_.console_fd = console_fd_;
    paths_.close_poll = 1ms;
  }
  void TearDown() override {
    Close();
    ::close(console_fd_);
  }
  std::string Console() const { return ReadFile(console_path_); }

  TempDir dir_;
  std::filesystem::path console_path_;
  int console_fd_ = -1;
  LogPaths paths_;
};

TEST_F(FullFileTest, ConcurrentLoggersOnAFullDiskGoOnAndTheConsoleIsToldOnce) {
  std::filesystem::create_directories(paths_.directory);
  std::filesystem::create_symlink("/dev/full", paths_.rotation.file);
  setupLogging(false, paths_);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Info("thread %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Close();

  const std::string console = Console();
  int records = 0, failed = 0;
  for (const auto& line : SplitLines(console)) {
    records += line.find(") thread ") != std::string::npos;
    if (line.find(kFailed) != std::string::npos) {
      ++failed;
      EXPECT_NE(line.find("[EROR]"), std::string::npos) << line;
      EXPECT_NE(line.find("write " + paths_.rotation.file.string() +
                          ": no space left on device; its lines are dropped"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(records, kThreads * kPerThread);
  EXPECT_EQ(failed, 1) << console.substr(0, 4000);
}

// Runs `body` in a child of its own, which may change its mount namespace; the child's words
// come back through a pipe: empty for success, "skip: ..." when it could not set up.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string words = body();
    (void)!::write(fds[1], words.data(), words.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string words;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    words.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) words += " (child did not end well)";
  return words;
}

// A real file system that fills up: a 256 KiB tmpfs in a mount namespace of the child's own,
// taken up by a filler file, then given space again. Root only.
TEST_F(FullFileTest, AFullFileSystemIsSaidOnceAndLoggingResumesWhenSpaceReturns) {
  const auto mnt = dir_.path() / "small";
  std::filesystem::create_directories(mnt);
  const std::string words = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::to_string(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      return "skip: mount tmpfs: " + std::to_string(errno);
    }
    paths_.directory = mnt / "zorlin";
    paths_.rotation.file = paths_.directory / "connector.log";
    setupLogging(false, paths_);
    Info("before the disk filled");
    for (const auto deadline = steady_clock::now() + 20s;
         ReadFile(paths_.rotation.file).empty() && steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    // Fill what is left.
    const auto filler = mnt / "filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    for (int i = 0; i < 2000; ++i) Info("while full %d", i);
    // The file's writer says so on the console once it has met the full disk.
    const auto deadline = steady_clock::now() + 20s;
    while (Console().find(kFailed) == std::string::npos && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ::unlink(filler.c_str());
    Info("after space returned");
    Close();
    const std::string file = ReadFile(paths_.rotation.file);
    const std::string console = Console();
    std::string fault;
    auto count = [](const std::string& text, std::string_view what) {
      int n = 0;
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    for (const auto what : {kFailed, kAgain}) {
      if (const int n = count(console, what); n != 1) {
        fault += std::string(what) + "said " + std::to_string(n) + " times; ";
      }
    }
    if (count(console, "while full ") != 2000) fault += "console lost lines; ";
    if (file.find("before the disk filled") == std::string::npos) fault += "first line missing; ";
    const auto again = file.find(kAgain);
    const auto after = file.find("after space returned");
    if (again == std::string::npos || after == std::string::npos || again > after) {
      fault += "file lacks the notice and the later line in order; ";
    }
    // Whatever part of a line the disk took, every line of the file is whole after the gap.
    for (const auto& line : SplitLines(file)) {
      if (!line.starts_with("[")) fault += "broken line: " + line.substr(0, 80) + "; ";
    }
    if (fault.empty()) return fault;
    return fault + "\nconsole:\n" + console.substr(0, 3000) + "\nfile:\n" + file.substr(0, 3000);
  });
  if (words.starts_with("skip: ")) GTEST_SKIP() << words;
  EXPECT_EQ(words, "");
}

}  // namespace
}  // namespace zorlin::log
