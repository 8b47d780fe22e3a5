/*
 * Tests the rotating file writer in a scratch directory, with a fake clock that stands at
 * 2024-03-05 13:07:09.123 UTC until a test moves it. Each writer is built from Settings(), which
 * aims it at connector.log and hands it the clock's function as its time source, so the backup
 * names can be known in advance. The tests cover how backup names are formed and parsed, rotation
 * before a write that would overflow, refusal of a write larger than the file, what happens when
 * the file is first opened, and the deletion of old backups by count and by age. Before a test
 * lists the directory after a cleanup, it waits on WaitCleanupIdle.
 */
#include "log/rotate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log_testing.h"

namespace zorlin::log {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
using testing::FakeClock;
using testing::Names;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class RotateTest : public ::testing::Test {
protected:
  // The returned settings hold a function that captures a pointer to clock_. A writer built from
  // them must not outlive this fixture.
  RotationSettings Settings(std::size_t max_size = 1000) {
    RotationSettings s;
    s.file = dir_.path() / "connector.log";
    s.max_size = max_size;
    s.now = clock_.Function();
    return s;
  }
  std::filesystem::path File() const { return dir_.path() / "connector.log"; }

  TempDir dir_;
  // The 123 ms fraction is there so that backup names show a nonzero millisecond field.
  FakeClock clock_{sys_days(2024y / March / 5) + 13h + 7min + 9s + 123ms};
};

// A backup name is the stem, then the UTC time as YYYY-MM-DDTHH-MM-SS.mmm, then .log. The
// milliseconds are padded to three digits, so 7 ms becomes 007.
TEST_F(RotateTest, BackupNamesCarryTheRotationTimeInUTC) {
  RotatingFileWriter w(Settings());
  EXPECT_EQ(w.BackupName(clock_.Now()), dir_.path() / "connector-2024-03-05T13-07-09.123.log");
  EXPECT_EQ(w.BackupName(sys_days(2023y / December / 31) + 23h + 59min + 59s + 7ms),
            dir_.path() / "connector-2023-12-31T23-59-59.007.log");

  // BackupTime is the inverse of BackupName. It also accepts a trailing .gz, so a compressed
  // backup gives the same time as the plain one.
  EXPECT_EQ(w.BackupTime("connector-2024-03-05T13-07-09.123.log"), clock_.Now());
  EXPECT_EQ(w.BackupTime("connector-2024-03-05T13-07-09.123.log.gz"), clock_.Now());
  // Names that must not parse: no time at all, month 13, Feb 29 of the non-leap year 2023, hour
  // 24, two-digit milliseconds, a space in place of T, a different stem, and a different
  // extension.
  for (const char* name :
       {"connector.log", "connector-2024-13-05T13-07-09.123.log",
        "connector-2023-02-29T13-07-09.123.log", "connector-2024-03-05T24-07-09.123.log",
        "connector-2024-03-05T13-07-09.12.log", "connector-2024-03-05 13-07-09.123.log",
        "other-2024-03-05T13-07-09.123.log", "connector-2024-03-05T13-07-09.123.txt"}) {
    EXPECT_FALSE(w.BackupTime(name).has_value()) << name;
  }
}

TEST_F(RotateTest, RotationKeepsTheFileModeAndStartsEmpty) {
  WriteFile(File(), "old line\n");
  // A mode of 0640 is unlikely to match the default umask result, so the check on the new file
  // shows the mode was copied and not just inherited.
  ASSERT_EQ(::chmod(File().c_str(), 0640), 0);
  RotatingFileWriter w(Settings());
  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.Write("new line\n"));

  const auto backup = dir_.path() / "connector-2024-03-05T13-07-09.123.log";
  EXPECT_EQ(ReadFile(backup), "old line\n");
  EXPECT_EQ(ReadFile(File()), "new line\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// 101 bytes can never fit in a 100-byte file, so the write fails with no rotation. The directory
// still holds only connector.log, and its contents are unchanged.
TEST_F(RotateTest, OversizeWriteIsRefused) {
  RotatingFileWriter w(Settings(100));
  ASSERT_TRUE(w.Write("x"));
  const auto r = w.Write(std::string(101, 'y'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(File()), "x");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"connector.log"});
}

// The sizes are 60 + 60 > 100, so the second write rotates first. The clock has moved 1 s by then,
// so the backup is named 13-07-10.123. After that, 60 + 40 = 100 exactly fills the file without
// another rotation.
TEST_F(RotateTest, WriteThatWouldOverflowRotatesFirst) {
  RotatingFileWriter w(Settings(100));
  const std::string a(60, 'a'), b(60, 'b');
  ASSERT_TRUE(w.Write(a));
  clock_.Advance(1s);
  ASSERT_TRUE(w.Write(b));
  ASSERT_TRUE(w.Write(std::string(40, 'c')));  // exactly full is still fine

  EXPECT_EQ(ReadFile(dir_.path() / "connector-2024-03-05T13-07-10.123.log"), a);
  EXPECT_EQ(ReadFile(File()), b + std::string(40, 'c'));
}

// The existing 50 bytes plus 30 gives 80, which is below 100, so the first write appends and no
// backup appears.
TEST_F(RotateTest, FirstWriteAppendsToAFileThatHasRoom) {
  WriteFile(File(), std::string(50, 'o'));
  RotatingFileWriter w(Settings(100));
  ASSERT_TRUE(w.Write(std::string(30, 'n')));
  EXPECT_EQ(ReadFile(File()), std::string(50, 'o') + std::string(30, 'n'));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"connector.log"});
}

// When the file is first opened, 80 existing bytes plus a 20-byte write reach 100, and the old
// file is rotated. In the overflow test, a later write that filled the file to exactly 100 was
// kept.
TEST_F(RotateTest, FirstWriteRotatesAFileWithoutRoom) {
  WriteFile(File(), std::string(80, 'o'));
  RotatingFileWriter w(Settings(100));
  ASSERT_TRUE(w.Write(std::string(20, 'n')));  // 80 + 20 reaches the limit
  EXPECT_EQ(ReadFile(dir_.path() / "connector-2024-03-05T13-07-09.123.log"), std::string(80, 'o'));
  EXPECT_EQ(ReadFile(File()), std::string(20, 'n'));
}

// The sub directory does not exist beforehand, so the first write must create it.
TEST_F(RotateTest, FirstWriteCreatesTheFileAndItsDirectory) {
  RotationSettings s = Settings();
  s.file = dir_.path() / "sub" / "connector.log";
  RotatingFileWriter w(s);
  ASSERT_TRUE(w.Write("line\n"));
  EXPECT_EQ(ReadFile(s.file), "line\n");
}

// There are ten backups aged 1 to 10 hours, and the rotation adds an eleventh named at start. The
// 10-hour backup is deleted so that ten remain. The total of 13 is those ten, unrelated.log, the
// unparsable connector-not-a-time.log and the new connector.log. Neither unrelated file is
// touched.
TEST_F(RotateTest, EleventhBackupDeletesTheOldest) {
  const auto start = clock_.Now();
  RotatingFileWriter w(Settings());
  for (int i = 10; i >= 1; --i) WriteFile(w.BackupName(start - hours(i)), "backup");
  WriteFile(dir_.path() / "unrelated.log", "keep");
  WriteFile(dir_.path() / "connector-not-a-time.log", "keep");
  WriteFile(File(), "current");

  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.WaitCleanupIdle(10s));

  const auto names = Names(dir_.path());
  EXPECT_EQ(names.size(), 10u + 3u);
  EXPECT_FALSE(std::filesystem::exists(w.BackupName(start - 10h)));
  EXPECT_TRUE(std::filesystem::exists(w.BackupName(start - 9h)));
  EXPECT_EQ(ReadFile(w.BackupName(start)), "current");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "unrelated.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "connector-not-a-time.log"));
}

// A backup and its .gz twin count as one backup, so the count of ten is still reached and the
// 10-hour pair is removed together. The 12 names are ten backups, the 5-hour .gz and
// connector.log.
TEST_F(RotateTest, CompressedTwinCountsOnceAndIsDeletedWithItsBackup) {
  const auto start = clock_.Now();
  RotatingFileWriter w(Settings());
  for (int i = 10; i >= 1; --i) WriteFile(w.BackupName(start - hours(i)), "backup");
  WriteFile(w.BackupName(start - 10h).string() + ".gz", "zipped");
  WriteFile(w.BackupName(start - 5h).string() + ".gz", "zipped");
  WriteFile(File(), "current");

  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.WaitCleanupIdle(10s));
  EXPECT_FALSE(std::filesystem::exists(w.BackupName(start - 10h)));
  EXPECT_FALSE(std::filesystem::exists(w.BackupName(start - 10h).string() + ".gz"));
  EXPECT_TRUE(std::filesystem::exists(w.BackupName(start - 5h).string() + ".gz"));
  EXPECT_EQ(Names(dir_.path()).size(), 10u + 1u + 1u);
}

// The age limit is 28 days. The backup at 29 days goes, the one at 27 days stays, and a backup
// that exists only as a .gz and is one minute short of 28 days also stays.
TEST_F(RotateTest, BackupOlderThan28DaysIsDeletedAtTheNextRotation) {
  const auto start = clock_.Now();
  RotatingFileWriter w(Settings());
  WriteFile(w.BackupName(start - days(29)), "old");
  WriteFile(w.BackupName(start - days(27)), "recent");
  WriteFile(w.BackupName(start - days(28) + 1min).string() + ".gz", "recent");

  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.WaitCleanupIdle(10s));
  EXPECT_FALSE(std::filesystem::exists(w.BackupName(start - days(29))));
  EXPECT_TRUE(std::filesystem::exists(w.BackupName(start - days(27))));
  EXPECT_TRUE(std::filesystem::exists(w.BackupName(start - days(28) + 1min).string() + ".gz"));
}

// The 30-day-old backup appears after construction but before the first write. Its removal shows
// that cleanup runs when the first Write opens the file, not in the constructor. The small
// existing file is appended to.
TEST_F(RotateTest, FirstOpeningAlsoCleansUp) {
  const auto start = clock_.Now();
  WriteFile(File(), "current\n");
  RotatingFileWriter w(Settings());
  WriteFile(w.BackupName(start - days(30)), "old");
  ASSERT_TRUE(w.Write("more\n"));
  ASSERT_TRUE(w.WaitCleanupIdle(10s));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"connector.log"});
  EXPECT_EQ(ReadFile(File()), "current\nmore\n");
}

// A second Close must be harmless, and the next write reopens the file in append mode, so both
// lines remain.
TEST_F(RotateTest, WriteAfterCloseReopens) {
  RotatingFileWriter w(Settings());
  ASSERT_TRUE(w.Write("one\n"));
  w.Close();
  w.Close();
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(File()), "one\ntwo\n");
}

}  // namespace
}  // namespace zorlin::log
