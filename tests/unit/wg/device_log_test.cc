// The device log's line form and file.

#include "wg/device_log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zorlin::wg {
namespace {

// Sets TZ to UTC so FormatDeviceLogLine's time renders the same on every machine, and tzset is
// called so the change takes effect. TearDown puts back the earlier TZ, or unsets it when none was
// set.
class UtcZone : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(UtcZone, LineForm) {
  struct Case {
    bool error;
    const char* file;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {false, "/src/wg/uapi.cc", "UAPI: Updating listen port",
       "INFO: 2026/12/16 09:10:11 uapi.cc:377: UAPI: Updating listen port\n"},
      {true, "peer.cc", "ends with its own newline\n",
       "ERROR: 2026/12/16 09:10:11 peer.cc:377: ends with its own newline\n"},
  };
  for (const Case& c : cases) {
    // The file part keeps only the name after the last slash, and a message that ends with its own
    // newline still gets exactly one.
    EXPECT_EQ(FormatDeviceLogLine(c.error, 1797412211, c.file, 377, c.message), c.line);
  }
}

TEST(DeviceLog, AppendsToTheFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "wg0.log";
  {
    // Text already in the file shows that Open appends rather than truncates, and the inner scope
    // closes the log before the file is read.
    std::ofstream(path) << "earlier\n";
    auto log = DeviceLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->Info("one");
    (*log)->Error("two");
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_TRUE(text.starts_with("earlier\nINFO: ")) << text;
  // Each line names the source file that logged it, which here is this test.
  EXPECT_NE(text.find(" device_log_test.cc:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": two\n")) << text;
  // Open fails when the directory does not exist; it does not create it.
  EXPECT_FALSE(DeviceLog::Open(dir.path() / "missing" / "wg0.log"));
}

TEST(DeviceLog, TheFileIsTheOwnersAlone) {
  testing::TempDir dir;
  const auto made = dir.path() / "wg0.log";
  // One an earlier version left readable to all.
  const auto earlier = dir.path() / "wg1.log";
  std::ofstream(earlier) << "earlier\n";
  ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
  // A zero umask means the 0600 mode comes from Open itself, and the earlier 0644 file shows an
  // existing file is tightened as well as a new one being made private.
  const mode_t mask = ::umask(0);
  for (const auto& path : {made, earlier}) {
    auto log = DeviceLog::Open(path);
    ASSERT_TRUE(log) << log.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  ::umask(mask);
}

}  // namespace
}  // namespace zorlin::wg
