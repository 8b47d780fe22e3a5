/*
 * Tests the logging library in layers. It checks level names and FormatRecord's local-time
 * patterns, FunctionName's shortening of compiler signatures into source names, and Message's
 * filling of printf-like templates. It then tests the running sinks set up by setupLogging.
 * LogSinkTest points them at a scratch directory, gives rotation a fake clock and opens a file as
 * the console descriptor. Tests log through Info, Warn and Error, call Close to drain both
 * writers, and read the file and the console back, masking time stamps where they vary.
 * KeepingWriter records each write IOWriterLogger makes, to show how lines are grouped. Other
 * tests cover rotation at start, modes, set-up failures, a console with no reader, and concurrent
 * logging and closing.
 */
#include "log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <span>
#include <cstdio>
#include <thread>
#include <vector>

#include "log/rotate.h"
#include "log_testing.h"

namespace zorlin::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using namespace std::chrono;
using testing::FakeClock;
using testing::ReadFile;
using testing::ScopedTimeZone;
using testing::SplitLines;
using testing::TempDir;

// A POSIX zone string that is one hour ahead of UTC in winter (+0100, CET) and two in summer
// (+0200, CEST), so the tests see both offsets and both names.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// The source is fixed so that expected lines can spell it out.
Record MakeRecord(Level level, system_clock::time_point t, std::string message) {
  Record r;
  r.level = level;
  r.time = t;
  r.source = "main.main:120";
  r.message = std::move(message);
  return r;
}

TEST(LevelName, AllLevels) {
  const std::map<Level, std::string_view> want = {
      {Level::FNST, "FNST"}, {Level::FINE, "FINE"}, {Level::DEBG, "DEBG"}, {Level::TRAC, "TRAC"},
      {Level::INFO, "INFO"}, {Level::WARN, "WARN"}, {Level::EROR, "EROR"}, {Level::CRIT, "CRIT"}};
  for (const auto& [level, name] : want) EXPECT_EQ(LevelName(level), name);
}

// 13:07:09.123 UTC on 5 March is 14:07:09 in CET. The file pattern puts the date first with a
// numeric offset, the console pattern puts the time first with the zone name, and both drop the
// milliseconds.
TEST(FormatRecord, FileAndConsolePatternsInLocalTime) {
  ScopedTimeZone tz(kCentralEurope);
  const auto winter = sys_days(2024y / March / 5) + 13h + 7min + 9s + 123ms;
  const Record r = MakeRecord(Level::INFO, winter, "running stop-net");
  EXPECT_EQ(FormatRecord(kFilePattern, r),
            "[2024/03/05 14:07:09 +0100] [INFO] (main.main:120) running stop-net\n");
  EXPECT_EQ(FormatRecord(kConsolePattern, r),
            "[14:07:09 2024/03/05 CET] [INFO] (main.main:120) running stop-net\n");

  // 22:30 UTC on 1 July is 00:30 on 2 July in CEST, so the local date moves past the UTC date.
  const auto summer = sys_days(2024y / July / 1) + 22h + 30min;
  const Record s = MakeRecord(Level::EROR, summer, "late");
  EXPECT_EQ(FormatRecord(kFilePattern, s),
            "[2024/07/02 00:30:00 +0200] [EROR] (main.main:120) late\n");
  EXPECT_EQ(FormatRecord(kConsolePattern, s),
            "[00:30:00 2024/07/02 CEST] [EROR] (main.main:120) late\n");
}

// 03:04:05 UTC on 2 January is 22:04:05 on 1 January at -0500, which shows a negative offset and a
// date one day back.
TEST(FormatRecord, NegativeOffset) {
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  const auto t = sys_days(2024y / January / 2) + 3h + 4min + 5s;
  EXPECT_EQ(FormatRecord("%D %T %z %Z", MakeRecord(Level::WARN, t, "")),
            "2024/01/01 22:04:05 -0500 EST\n");
}

// The message's own newline stays, and the line still gets one of its own.
TEST(FormatRecord, MultiLineMessageUnknownCodesAndTrailingPercent) {
  ScopedTimeZone tz("UTC0");
  const auto t = sys_days(2024y / March / 5) + 13h + 7min + 9s;
  const Record r = MakeRecord(Level::EROR, t, "first\nsecond\n");
  // The message's own newline stays and the line still gets one of its own.
  EXPECT_EQ(FormatRecord(kConsolePattern, r),
            "[13:07:09 2024/03/05 UTC] [EROR] (main.main:120) first\nsecond\n\n");
  // %L gives the level name, while an unknown code such as %q and a lone trailing % are kept as
  // written. An empty pattern still yields the line's newline.
  EXPECT_EQ(FormatRecord("%L %q 100%", r), "EROR %q 100%\n");
  EXPECT_EQ(FormatRecord("", r), "\n");
}

// The cases show the rules. The return type, arguments, template parts, lambda parts and anonymous
// namespaces are dropped. A leading "zorlin::" is dropped only when more namespaces follow. A name
// with no namespace gets "main.", and an empty signature gives "unknown".
TEST(FunctionName, CompilerSignatures) {
  const std::map<std::string, std::string> cases = {
      {"void zorlin::connector::pollConfigTask(const Config&)", "connector.pollConfigTask"},
      {"int main()", "main.main"},
      {"int main(int, char**)", "main.main"},
      {"main()::<lambda()>", "main.main"},
      {"void helper(int)", "main.helper"},
      {"zorlin::connector::pollConfigTask(const Config&)::<lambda(int)>",
       "connector.pollConfigTask"},
      {"zorlin::connector::pollConfigTask(const Config&)::<lambda(int)>::<lambda()>",
       "connector.pollConfigTask"},
      {"std::vector<int> zorlin::tunnel::Provider<T>::Up(std::map<int, int>) const [with T = int]",
       "tunnel.Provider.Up"},
      {"zorlin::tunnel::Provider<T>::Provider() [with T = int]", "tunnel.Provider.Provider"},
      {"zorlin::tunnel::Provider<T>::~Provider() [with T = int]", "tunnel.Provider.~Provider"},
      {"bool zorlin::tunnel::Provider<T>::operator()(int) [with T = int]",
       "tunnel.Provider.operator()"},
      {"zorlin::tunnel::Provider<T>::operator bool() const [with T = int]",
       "tunnel.Provider.operator bool"},
      {"bool zorlin::tunnel::Provider<T>::operator<(const zorlin::tunnel::Provider<T>&) const "
       "[with T = int]",
       "tunnel.Provider.operator<"},
      {"bool operator==(const A&, const A&)", "main.operator=="},
      {"void zorlin::connector::{anonymous}::hidden()", "connector.hidden"},
      {"auto zorlin::connector::tf(X) [with X = int]", "connector.tf"},
      {"void zorlin::top()", "zorlin.top"},
      {"static void G::s()", "G.s"},
      {"virtual void Suite_Case_Test::TestBody()", "Suite_Case_Test.TestBody"},
      {"void zorlin::sshd::Server::handleChannel(std::function<void(int)>, void (*)(int))",
       "sshd.Server.handleChannel"},
      {"std::expected<void, zorlin::util::Error> zorlin::tunnel::provider::SetConnectorConfig("
       "const zorlin::servicetunnel::SatelliteTunnelConfig&)",
       "tunnel.provider.SetConnectorConfig"},
      // clang's forms of a lambda and of a template's arguments.
      {"auto zorlin::dnsproxy::DnsProxy::handleDnsRequest(int)::(anonymous class)::operator()("
       "int) const",
       "dnsproxy.DnsProxy.handleDnsRequest"},
      {"auto zorlin::connector::tf(X) [X = int]", "connector.tf"},
      {"auto zorlin::a::B::f(int)::(anonymous class)::operator()(auto) const [x:auto = int]",
       "a.B.f"},
      {"", "unknown"},
  };
  for (const auto& [signature, want] : cases) {
    EXPECT_EQ(FunctionName(signature), want) << signature;
  }
}

// The line is taken before the call, whose line is the next one. The name joins the namespace
// "log", the gtest body's class and method, and that line.
TEST(SourceName, NamesTheCallSite) {
  const int line = __LINE__ + 1;
  const std::string got = SourceName(std::source_location::current());
  EXPECT_EQ(got, "log.SourceName_NamesTheCallSite_Test.TestBody:" + std::to_string(line));
}

// With no arguments, the text is returned as is, so "%" is not read as a code. An Error gives its
// message, and an Error followed by other values joins them all with single spaces.
TEST(Message, TemplatesAndValues) {
  EXPECT_EQ(detail::Message("100% sure"), "100% sure");
  EXPECT_EQ(detail::Message("n=%d %s", 3, "x"), "n=3 x");
  EXPECT_EQ(detail::Message(util::Error("boom")), "boom");
  EXPECT_EQ(detail::Message(util::Error("open x: denied"), ": error in opening log file: ",
                            std::string("/x")),
            "open x: denied : error in opening log file:  /x");
}

// Templates written in the source are cut into runs while the call is compiled; the line must
// read as the template filled at run time does, "%%" and %+v included, also for a template with
// more "%%" than the cut has room for, which is filled at run time.
TEST(Message, CutTemplatesFillAsAtRunTime) {
  using Tmpl = LocatedTemplate<std::string, int, nanoseconds>;
  // Each case is checked against both the expected text and util::detail::Fill, the filling done
  // at run time. A duration prints as 1.5ms, %q quotes with escapes, and %x of "a\tb" gives its
  // bytes in hex.
  struct Case {
    Tmpl tmpl;
    std::string_view want;
  };
  const std::string name = "a\tb";
  const Case cases[] = {
      {"%s|%d|%v", "a\tb|-42|1.5ms"},
      {"%s%d%v", "a\tb-421.5ms"},
      {"100%% of %s, %d%% at %+v%%", "100% of a\tb, -42% at 1.5ms%"},
      {"%%%%%%%%%%%% %s %d %v", "%%%%%% a\tb -42 1.5ms"},
      {"%q %x %s!", "\"a\\tb\" -2a 1.5ms!"},
      {"%x %v %q", "610962 -42 \"1.5ms\""},
  };
  for (const Case& c : cases) {
    const std::string got = detail::Message(c.tmpl, name, -42, nanoseconds(1'500'000));
    EXPECT_EQ(got, c.want) << c.tmpl.text();
    EXPECT_EQ(got, util::detail::Fill(c.tmpl.text(), name, -42, nanoseconds(1'500'000)));
  }
  // The extremes of 64-bit signed and unsigned values, a char under %v and an empty view under %s.
  EXPECT_EQ(detail::Message("%d %d %v %v %s", std::numeric_limits<long long>::min(),
                            std::numeric_limits<unsigned long long>::max(), 0, 'c',
                            std::string_view("")),
            "-9223372036854775808 18446744073709551615 0 c ");
}

// The sinks write to files in a scratch directory; the console goes to a file in place of
// standard output. Every test closes logging before it ends.
class LogSinkTest : public ::testing::Test {
protected:
  // Close first, so that logging left open by an earlier test cannot carry over into this one.
  void SetUp() override {
    Close();
    console_path_ = dir_.path() / "console.out";
    console_fd_ = ::open(console_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console_fd_, 0);
    paths_.directory = dir_.path() / "logs";
    paths_.rotation.file = paths_.directory / "connector.log";
    paths_.rotation.now = clock_.Function();
    paths_.console_fd = console_fd_;
    // Close's pause between looks at the queues is kept short so that tests end quickly.
    paths_.close_poll = 1ms;
  }
  void TearDown() override {
    Close();
    ::close(console_fd_);
  }

  std::string Console() const { return ReadFile(console_path_); }
  std::string LogFile() const { return ReadFile(paths_.rotation.file); }
  // The backup name comes from a RotatingFileWriter built with the same settings and asked for the
  // name it would give.
  std::filesystem::path Backup(system_clock::time_point t) const {
    return RotatingFileWriter(paths_.rotation).BackupName(t);
  }

  // Members are built in order, so the zone is set before the clock and the paths, and it is put
  // back last.
  ScopedTimeZone tz_{kCentralEurope};
  TempDir dir_;
  FakeClock clock_{sys_days(2024y / March / 5) + 13h + 7min + 9s + 123ms};
  std::filesystem::path console_path_;
  int console_fd_ = -1;
  LogPaths paths_;
};

// Records carry the time they were made, which is not fixed, so each stamp of either offset is
// replaced with [STAMP].
std::string MaskConsoleStamps(const std::string& text) {
  return testing::MaskShapes(text, {"[##:##:## ####/##/## CET]", "[##:##:## ####/##/## CEST]"},
                             "[STAMP]");
}

std::string MaskFileStamps(const std::string& text) {
  return testing::MaskShapes(text, {"[####/##/## ##:##:## +0100]", "[####/##/## ##:##:## +0200]"},
                             "[STAMP]");
}

// The console puts a reset code after each line, opens WARN lines in yellow and EROR lines in red,
// and leaves INFO uncoloured. The file gets the same lines without colour codes.
TEST_F(LogSinkTest, LineLayoutOfBothSinks) {
  setupLogging(false, paths_);
  const int line = __LINE__ + 1;
  Info("hello %s", "world");
  Warn("careful: %d left", 3);
  Error(util::Error("it broke"));
  Info("100% sure");
  Error("panic detected: %v: stack trace: %s", "boom", "frame 1\nframe 2");
  Close();

  const std::string src = "(log.LogSinkTest_LineLayoutOfBothSinks_Test.TestBody:";
  auto at = [&](int offset) { return src + std::to_string(line + offset) + ")"; };
  EXPECT_EQ(MaskConsoleStamps(Console()),
            "[STAMP] [INFO] " + at(0) + " hello world\n\033[0m"
            "\033[1;33m[STAMP] [WARN] " + at(1) + " careful: 3 left\n\033[0m"
            "\033[0;31m[STAMP] [EROR] " + at(2) + " it broke\n\033[0m"
            "[STAMP] [INFO] " + at(3) + " 100% sure\n\033[0m"
            "\033[0;31m[STAMP] [EROR] " + at(4) +
            " panic detected: boom: stack trace: frame 1\nframe 2\n\033[0m");
  EXPECT_EQ(MaskFileStamps(LogFile()),
            "[STAMP] [INFO] " + at(0) + " hello world\n"
            "[STAMP] [WARN] " + at(1) + " careful: 3 left\n"
            "[STAMP] [EROR] " + at(2) + " it broke\n"
            "[STAMP] [INFO] " + at(3) + " 100% sure\n"
            "[STAMP] [EROR] " + at(4) + " panic detected: boom: stack trace: frame 1\nframe 2\n");
}

// A writer that keeps each write it is handed.
class KeepingWriter final : public Writer {
public:
  // MaxWrite tells the logger the largest single write this writer takes.
  explicit KeepingWriter(std::size_t max) : max_(max) {}
  util::Result<std::size_t> Write(std::string_view bytes) override {
    writes->emplace_back(bytes);
    return bytes.size();
  }
  std::size_t MaxWrite() const override { return max_; }
  std::shared_ptr<std::vector<std::string>> writes = std::make_shared<std::vector<std::string>>();

private:
  std::size_t max_;
};

// With a limit of 100, the a, b and c lines are 30 bytes each with their newlines, 90 in all.
// Adding d would make 120, so d starts a new write. The 150-byte e line fits nowhere and goes
// alone, which leaves d alone and then f alone.
TEST(IOWriterLogger, JoinsLinesIntoWritesNoLargerThanTheWriterTakes) {
  auto writer = std::make_unique<KeepingWriter>(100);
  auto writes = writer->writes;
  IOWriterLogger logger(std::move(writer), "%M");
  const auto t = system_clock::now();
  std::vector<Record> records;
  for (std::string m : {std::string(29, 'a'), std::string(29, 'b'), std::string(29, 'c'),
                        std::string(29, 'd'), std::string(149, 'e'), std::string(9, 'f')}) {
    records.push_back(MakeRecord(Level::INFO, t, m));
  }
  std::vector<const Record*> batch;
  for (const Record& r : records) batch.push_back(&r);
  logger.LogWrite(batch);

  std::string all;
  for (const std::string& w : *writes) {
    all += w;
    // Whole lines only, and a line longer than the limit goes alone, to be refused alone.
    EXPECT_EQ(w.back(), '\n');
    EXPECT_TRUE(w.size() <= 100 || w == std::string(149, 'e') + "\n") << w.size();
  }
  EXPECT_EQ(*writes, (std::vector<std::string>{
                         std::string(29, 'a') + "\n" + std::string(29, 'b') + "\n" +
                             std::string(29, 'c') + "\n",
                         std::string(29, 'd') + "\n",
                         std::string(149, 'e') + "\n",
                         std::string(9, 'f') + "\n",
                     }));
}

// The writer keeps what a pattern makes of the current second; a new second, a new pattern or a
// time going back must each give the line FormatRecord gives.
TEST(IOWriterLogger, LinesAcrossSecondsAndPatternsMatchFormatRecord) {
  // t is 23:59:59.9 UTC on 30 March. Adding 100 ms crosses into a new second, and t+25h lies after
  // summer time began on 31 March, so the offset changes.
  ScopedTimeZone tz(kCentralEurope);
  auto writer = std::make_unique<KeepingWriter>(1 << 20);
  auto writes = writer->writes;
  IOWriterLogger logger(std::move(writer), std::string(kFilePattern));
  const auto t = sys_days(2024y / March / 30) + 23h + 59min + 59s + 900ms;
  struct Case {
    std::string_view pattern;
    system_clock::time_point time;
    Level level;
  };
  const Case cases[] = {
      {kFilePattern, t, Level::INFO},
      {kFilePattern, t + 50ms, Level::WARN},          // the same second
      {kFilePattern, t + 100ms, Level::EROR},         // the next second, and the next day
      {kConsolePattern, t + 100ms, Level::INFO},      // another pattern in the same second
      {"%L %M %% %q 100%", t + 100ms, Level::WARN},  // codes that are not fields, kept as written
      {kFilePattern, t - 2s, Level::INFO},            // a clock set back
      {kConsolePattern, t + 25h, Level::INFO},        // summer time begun meanwhile
  };
  // The logger keeps what a pattern made of the current second. Each case changes the pattern or
  // the time, and the line must still equal a fresh FormatRecord.
  for (const Case& c : cases) {
    writes->clear();
    logger.SetFormat(std::string(c.pattern));
    const Record r = MakeRecord(c.level, c.time, "message\nover two lines");
    const Record* batch[] = {&r};
    logger.LogWrite(std::span<const Record* const>(batch));
    ASSERT_EQ(writes->size(), 1u);
    EXPECT_EQ(writes->front(), FormatRecord(c.pattern, r)) << c.pattern;
  }
}

// A packet socket keeps the bounds of each write, so the test sees how the console was written:
// whole lines, several to a write, but no write over PIPE_BUF unless one line alone is longer.
TEST_F(LogSinkTest, ConsoleWritesWholeLinesInPipeSizedWrites) {
  // SOCK_SEQPACKET keeps each write's bounds, so every recv returns exactly one write of the
  // logger.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // The buffers are raised to 1 MiB so that the 60 lines fit without the logger's writes blocking
  // before the test reads them.
  const int bufsize = 1 << 20;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  paths_.console_fd = pair[0];
  setupLogging(false, paths_);
  std::string want;
  for (int i = 0; i < 60; ++i) {
    const std::string text = i == 30 ? std::string(2 * PIPE_BUF, 'L') : std::string(700, 'a' + i % 26);
    Warn("%d %s", i, text);
    want += fmt::format("{} {}\n", i, text);
  }
  Close();
  ::close(pair[0]);

  std::vector<std::string> writes;
  std::string buf(4 * PIPE_BUF, '\0');
  for (;;) {
    // MSG_DONTWAIT ends the loop once everything queued has been read, rather than waiting on an
    // empty socket.
    const ssize_t n = ::recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    writes.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(pair[1]);

  std::string got;
  for (const std::string& w : writes) {
    // Every line is WARN, so each write opens with yellow and ends with a reset: a batch never
    // cuts a line's codes apart.
    EXPECT_TRUE(w.starts_with("\033[1;33m[")) << w.substr(0, 40);
    EXPECT_TRUE(w.ends_with("\n\033[0m"));
    EXPECT_TRUE(w.size() <= PIPE_BUF || w.find(std::string(2 * PIPE_BUF, 'L')) != std::string::npos)
        << w.size();
    got += w;
  }
  // Far fewer writes than lines, and nothing lost or reordered.
  EXPECT_LT(writes.size(), 30u);
  std::string messages;
  // Takes each message between the ") " after the source and the next reset code, then rejoins
  // them to compare with the text logged.
  for (std::size_t pos = 0; (pos = got.find(") ", pos)) != std::string::npos;) {
    const std::size_t end = got.find("\033[0m", pos);
    messages += got.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  EXPECT_EQ(messages, want);
}

TEST_F(LogSinkTest, ALoneLineReachesTheFileWithoutClose) {
  setupLogging(false, paths_);
  // After a burst the writer lingers and then sleeps; a single later line must still wake it.
  for (int i = 0; i < 40; ++i) Info("burst %d", i);
  // Each sink has a writer of its own: both are waited for.
  auto appears = [&](const std::string& text) {
    const auto deadline = steady_clock::now() + 5s;
    while (steady_clock::now() < deadline) {
      if (LogFile().find(text) != std::string::npos && Console().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(appears("burst 39"));
  // This waits long past the linger, so the writer has gone to sleep; the single "alone" line must
  // wake it.
  std::this_thread::sleep_for(20ms);  // long past the writers' linger
  Info("alone");
  EXPECT_TRUE(appears("alone"));
}

// A queue is bounded by its messages' bytes as well as by their number; a message larger than
// the whole bound still goes, alone, and nothing waits on a queue that cannot take it.
TEST_F(LogSinkTest, MessagesLargerThanTheQueueStillGoInOrder) {
  setupLogging(false, paths_);
  // 3 MiB is over the whole byte bound of a queue, and the small line after it must still come in
  // order.
  const std::size_t sizes[] = {600 * 1024, 3 * 1024 * 1024, 700 * 1024, 10, 1024 * 1024};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Info("%d %s", i, std::string(sizes[i], static_cast<char>('a' + i)));
  }
  Close();
  for (const std::string& text : {LogFile(), Console()}) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const auto want = fmt::format(") {} {}\n", i, std::string(sizes[i], 'a' + i));
      const std::size_t found = text.find(want, at);
      ASSERT_NE(found, std::string::npos) << "message " << i;
      at = found + want.size();
    }
  }
}

TEST_F(LogSinkTest, LibraryDiagnosticsGoThroughTheStandardLoggerWriter) {
  setupLogging(false, paths_);
  // After a successful set-up, the standard logger is redirected.
  EXPECT_TRUE(StdLoggerRedirected());
  StdLoggerLine("curl: connection reset");
  StdLogWriter writer;
  // Write returns the number of bytes taken: 9 for "raw text\n".
  EXPECT_EQ(writer.Write("raw text\n"), 9u);
  Close();

  // Each line is logged at WARN with "standard logger: " in front. The line from StdLoggerLine
  // carries a date and time, and the text's own newline stays before the line's, leaving a blank
  // line.
  EXPECT_TRUE(testing::Glob(
      "[STAMP] [WARN] (log.StdLogWriter.Write:#*) standard logger: "
      "####/##/## ##:##:## curl: connection reset\n\n"
      "[STAMP] [WARN] (log.StdLogWriter.Write:#*) standard logger: raw text\n\n",
      MaskFileStamps(LogFile())))
      << LogFile();
}

TEST_F(LogSinkTest, RotateAtStartLeavesOneBackupPerStart) {
  const auto first_start = clock_.Now();
  // The backup's name is the fake clock's UTC time to the millisecond (13-07-09.123, not CET's
  // 14), and setupLogging had just created the file it moves.
  setupLogging(true, paths_);
  Info("first run");
  Close();

  // The first start moved the file that set-up had just created: an empty backup.
  EXPECT_EQ(testing::Names(paths_.directory),
            (std::vector<std::string>{"connector-2024-03-05T13-07-09.123.log", "connector.log"}));
  EXPECT_EQ(ReadFile(Backup(first_start)), "");
  EXPECT_NE(LogFile().find("first run"), std::string::npos);

  // A minute on gives the second start a different backup name, so the first backup is kept.
  clock_.Advance(1min);
  const auto second_start = clock_.Now();
  setupLogging(true, paths_);
  Info("second run");
  Close();

  EXPECT_EQ(testing::Names(paths_.directory).size(), 3u);
  EXPECT_EQ(ReadFile(Backup(first_start)), "");
  // The second start moved the first run's lines into its backup and left the current file with
  // only the second run.
  const std::string moved = ReadFile(Backup(second_start));
  EXPECT_NE(moved.find("first run"), std::string::npos);
  EXPECT_EQ(moved.find("second run"), std::string::npos);
  const std::string current = LogFile();
  EXPECT_EQ(current.find("first run"), std::string::npos);
  EXPECT_NE(current.find("second run"), std::string::npos);
}

// Without rotation, a second set-up appends to the same file and makes no backup.
TEST_F(LogSinkTest, WithoutRotationTheFileIsAppendedTo) {
  setupLogging(false, paths_);
  Info("daemon run");
  Close();
  setupLogging(false, paths_);
  Info("stop-net run");
  Close();

  EXPECT_EQ(testing::Names(paths_.directory), std::vector<std::string>{"connector.log"});
  const auto lines = SplitLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("daemon run"), std::string::npos);
  EXPECT_NE(lines[1].find("stop-net run"), std::string::npos);
}

TEST_F(LogSinkTest, NewFilesAndDirectoryModes) {
  // With umask 0, the modes seen are exactly those the code asks for: 0755 for the directory and
  // 0644 for the file.
  const mode_t old_mask = ::umask(0);
  setupLogging(false, paths_);
  ::umask(old_mask);
  Close();
  struct stat st {};
  ASSERT_EQ(::stat(paths_.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(paths_.rotation.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A regular file in the path makes the directory impossible to create. Set-up then leaves one EROR
// line on the console, does not redirect the standard logger, and logs to the console only.
TEST_F(LogSinkTest, DirectoryThatCannotBeMadeLeavesOneErrorLineAndNoFile) {
  const auto blocker = dir_.path() / "regular";
  testing::WriteFile(blocker, "not a directory");
  paths_.directory = blocker / "logs";
  paths_.rotation.file = paths_.directory / "connector.log";

  setupLogging(true, paths_);
  EXPECT_FALSE(StdLoggerRedirected());
  const int line = __LINE__ + 1;
  Info("console only");
  Close();

  // Each reset code follows its line's newline, so after splitting it starts the next line, and a
  // last line of just the reset remains.
  const auto lines = SplitLines(MaskConsoleStamps(Console()));
  ASSERT_EQ(lines.size(), 3u) << Console();
  EXPECT_TRUE(testing::Glob("\033[0;31m[STAMP] [EROR] (log.setupLogging:#*) "
                            "failed to create logging directory " +
                                paths_.directory.string() + ": mkdir " + blocker.string() +
                                ": not a directory",
                            lines[0]))
      << lines[0];
  EXPECT_EQ(lines[1], "\033[0m[STAMP] [INFO] (log.LogSinkTest_"
                      "DirectoryThatCannotBeMadeLeavesOneErrorLineAndNoFile_Test.TestBody:" +
                          std::to_string(line) + ") console only");
  EXPECT_EQ(lines[2], "\033[0m");
  EXPECT_FALSE(std::filesystem::exists(paths_.directory));
}

TEST_F(LogSinkTest, FileThatCannotBeOpenedLeavesOneErrorLine) {
  // A directory where the file should be makes opening it fail; the error line joins the open
  // error and the path as Message joins them.
  std::filesystem::create_directories(paths_.rotation.file);  // a directory in the file's place
  setupLogging(true, paths_);
  EXPECT_FALSE(StdLoggerRedirected());
  Close();

  const auto lines = SplitLines(MaskConsoleStamps(Console()));
  ASSERT_EQ(lines.size(), 2u) << Console();
  const std::string path = paths_.rotation.file.string();
  EXPECT_TRUE(testing::Glob("\033[0;31m[STAMP] [EROR] (log.setupLogging:#*) open " + path +
                                ": is a directory : error in opening log file:  " + path,
                            lines[0]))
      << lines[0];
  EXPECT_EQ(lines[1], "\033[0m");
}

TEST_F(LogSinkTest, NothingIsLoggedAfterClose) {
  setupLogging(false, paths_);
  Info("before");
  Close();
  // After Close, no level is enabled, even EROR, so the later calls write nothing.
  EXPECT_FALSE(Enabled(Level::EROR));
  Info("after");
  Error("after");
  // A second Close with nothing set up must return at once.
  Close();  // again: nothing left to do
  const auto lines = SplitLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
}

// An empty queue is not waited on. With a pause of an hour between looks, a Close that paused
// before its first look would run into the test's time limit.
TEST_F(LogSinkTest, CloseWithNothingQueuedDoesNotPause) {
  // With an hour between looks, a Close that paused before its first look would run into the
  // test's time limit.
  paths_.close_poll = std::chrono::hours(1);
  setupLogging(false, paths_);
  Close();
  setupLogging(false, paths_);
  Info("written before the close");
  // The writers take each line at once; the close then finds their queues empty.
  const auto written = [this] {
    return LogFile().find("written before") != std::string::npos &&
           Console().find("written before") != std::string::npos;
  };
  // Waits up to about five seconds for both sinks to hold the line, so that Close then finds both
  // queues empty.
  for (int i = 0; i < 5000 && !written(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  Close();
  EXPECT_NE(LogFile().find("written before the close"), std::string::npos);
}

// A console whose reader has gone (`connector | head -1`) is given up; the file still gets
// every line. The daemon ignores SIGPIPE from its start, as this test does.
TEST_F(LogSinkTest, AConsoleWhoseReaderWentAwayIsGivenUp) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE rather than ending the
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  paths_.console_fd = fds[1];
  setupLogging(false, paths_);
  for (int i = 0; i < 200; ++i) Info("line %d", i);
  Close();
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  const auto lines = SplitLines(LogFile());
  // All 200 lines still reach the file after the console is given up.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_NE(lines.back().find("line 199"), std::string::npos);
}

// Runs under ThreadSanitizer with the rest of this binary.
TEST_F(LogSinkTest, ConcurrentCloseWritesOutEverythingQueuedInOrder) {
  setupLogging(false, paths_);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Info("thread %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Close();

  for (const std::string& text : {LogFile(), Console()}) {
    // next[t] is the record number expected next from thread t, so any loss or reordering within a
    // thread fails the check.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const auto& line : SplitLines(text)) {
      const auto at = line.find(") thread ");
      if (at == std::string::npos) continue;
      int t = -1, n = -1;
      // Reads the thread and record numbers from the text after the source.
      ASSERT_EQ(std::sscanf(line.c_str() + at, ") thread %d record %d", &t, &n), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(n, next[t]) << "thread " << t;
      next[t] = n + 1;
      ++total;
    }
    // Every record reaches both sinks, none lost or doubled.
    EXPECT_EQ(total, kThreads * kPerThread);
  }
}

// Two closers race each other and three loggers that keep logging. After both return, logging must
// be disabled.
TEST_F(LogSinkTest, ConcurrentCloseAndLogging) {
  setupLogging(false, paths_);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) Warn("thread %d record %d", t, i);
    });
  }
  std::thread closer_a([] { Close(); });
  std::thread closer_b([] { Close(); });
  closer_a.join();
  closer_b.join();
  EXPECT_FALSE(Enabled(Level::EROR));
  stop = true;
  for (auto& th : loggers) th.join();

  // Every line that made it out is whole.
  for (const auto& line : SplitLines(LogFile())) {
    // Lines written during the race may be few, but each must be a whole WARN line.
    EXPECT_TRUE(testing::Glob("[*] [WARN] (*) thread # record #*", line)) << line;
  }
}

}  // namespace
}  // namespace zorlin::log
