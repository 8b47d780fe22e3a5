#include "log/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "log_testing.h"

// Outside the anonymous namespace so that their names reach the dynamic symbol table and so the
// stack traces.
namespace zorlin::log::crash_test {

volatile std::uintptr_t g_bad_address = 0;

// The store must reach the processor rather than a sanitizer's report or a compiler's trap.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void WriteThroughNull() {
  *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

[[gnu::noinline]] void ThrowRuntimeError() { throw std::runtime_error("boom in task"); }

[[gnu::noinline]] std::string TraceFromHere() { return StackTrace(); }

}  // namespace zorlin::log::crash_test

namespace zorlin::log {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

TEST(StackTrace, NamesTheCallingFunction) {
  const std::string trace = crash_test::TraceFromHere();
  EXPECT_TRUE(trace.starts_with("thread ")) << trace;
  EXPECT_NE(trace.find("#0 "), std::string::npos) << trace;
  EXPECT_NE(trace.find("zorlin::log::crash_test::TraceFromHere"), std::string::npos) << trace;
}

TEST(RunGuarded, RunsTheBodyWithoutAFault) {
  int runs = 0;
  RunGuarded([&runs] { ++runs; });
  std::thread t = Go([&runs] { ++runs; });
  t.join();
  EXPECT_EQ(runs, 2);
}

// The records of a log file, each with its continuation lines.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> records;
  for (const auto& line : testing::SplitLines(text)) {
    const bool starts = testing::ShapeAt(line, 0, "[####/##/## ##:##:## +####] ") ||
                        testing::ShapeAt(line, 0, "[####/##/## ##:##:## -####] ");
    if (starts || records.empty()) {
      records.push_back(line);
    } else {
      records.back() += "\n" + line;
    }
  }
  return records;
}

std::string LastErrorRecord(const std::string& text) {
  std::string last;
  for (const auto& r : Records(text)) {
    if (r.find("] [EROR] (") != std::string::npos) last = r;
  }
  return last;
}

// Each test forks a child that sets up logging, installs the guard and faults; the parent
// checks how the child ended and what reached its log file.
class CrashTest : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not let a forked child start threads";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    Close();  // the child must not inherit sinks whose threads stay behind in the parent
    paths_.directory = dir_.path() / "logs";
    paths_.rotation.file = paths_.directory / "connector.log";
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd_, 0);
    paths_.console_fd = null_fd_;
    paths_.close_poll = 1ms;
  }
  void TearDown() override {
    if (null_fd_ >= 0) ::close(null_fd_);
  }

  void StartLogging() {
    InstallCrashHandlers();
    setupLogging(true, paths_);
    Info("task starting");
  }
  std::string LogFile() const { return ReadFile(paths_.rotation.file); }

  TempDir dir_;
  LogPaths paths_;
  int null_fd_ = -1;
};

TEST_F(CrashTest, NullDereferenceInAThreadIsLoggedAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        StartLogging();
        std::thread t([] {
          EnsureAltStack();
          crash_test::WriteThroughNull();
        });
        t.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");

  const std::string record = LastErrorRecord(LogFile());
  EXPECT_NE(record.find("panic detected: signal SIGSEGV: segmentation violation"),
            std::string::npos)
      << LogFile();
  EXPECT_NE(record.find("addr=0x0"), std::string::npos) << record;
  EXPECT_NE(record.find(": stack trace: thread "), std::string::npos) << record;
  // The trace begins at the faulting function.
  EXPECT_NE(record.find("#0 "), std::string::npos) << record;
  EXPECT_NE(record.find("crash_test::WriteThroughNull()"), std::string::npos) << record;
  EXPECT_NE(LogFile().find("task starting"), std::string::npos);
}

TEST_F(CrashTest, ExceptionEscapingAGuardedTaskIsLoggedAndAborts) {
  EXPECT_EXIT(
      {
        StartLogging();
        Go([] { crash_test::ThrowRuntimeError(); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");

  const std::string record = LastErrorRecord(LogFile());
  EXPECT_NE(record.find("panic detected: uncaught exception: boom in task: stack trace: "),
            std::string::npos)
      << LogFile();
  // The exception was caught to be reported, so the trace shows where the task ended.
  EXPECT_NE(record.find("\n#0 "), std::string::npos) << record;
}

TEST_F(CrashTest, ExceptionEscapingAPlainThreadIsLoggedAndAborts) {
  EXPECT_EXIT(
      {
        StartLogging();
        std::thread([] { crash_test::ThrowRuntimeError(); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");

  const std::string record = LastErrorRecord(LogFile());
  EXPECT_NE(record.find("panic detected: uncaught exception: boom in task: stack trace: "),
            std::string::npos)
      << LogFile();
  // Nothing caught the exception, so the trace still shows where it was thrown.
  EXPECT_NE(record.find("crash_test::ThrowRuntimeError()"), std::string::npos) << record;
}

TEST_F(CrashTest, FaultInTheMainThreadIsLoggedToo) {
  EXPECT_EXIT(
      {
        StartLogging();
        crash_test::WriteThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(LastErrorRecord(LogFile()).find("panic detected: signal SIGSEGV"), std::string::npos)
      << LogFile();
}

TEST_F(CrashTest, AbortIsLoggedWithTheDefaultEnding) {
  EXPECT_EXIT(
      {
        StartLogging();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(LastErrorRecord(LogFile()).find("panic detected: signal SIGABRT: abort: stack trace:"),
            std::string::npos)
      << LogFile();
}

}  // namespace
}  // namespace zorlin::log
