#include "connector/teardown.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/fake_provider.h"
#include "testing/log_capture.h"

namespace zorlin::connector {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::LogCapture;

class TeardownTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("teardown-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }

  // A listening unix socket, as a userspace device leaves behind.
  void MakeSocket(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / name).string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  fs::path dir_;
};

TEST_F(TeardownTest, KernelModeTakesInterfaceDownAndDeletesIt) {
  FakeProvider p;
  p.FailOn("Down(1)", "no such device");
  p.FailOn("DeleteWg(1)", "exit status 1");
  EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
  EXPECT_EQ(p.Calls(),
            (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)", "DeleteWg(1)"}));
}

TEST_F(TeardownTest, WithoutProviderMakesOneAndClosesIt) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto factory = [journal]() -> util::Result<std::unique_ptr<tunnel::Provider>> {
    auto p = std::make_unique<FakeProvider>();
    p->journal = journal;
    return std::unique_ptr<tunnel::Provider>(std::move(p));
  };
  EXPECT_TRUE(doStopNet(nullptr, factory, dir_));
  EXPECT_EQ(*journal, (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)",
                                                "DeleteWg(1)", "Close"}));
}

TEST_F(TeardownTest, ProviderCreationFailureIsLoggedAndReturned) {
  LogCapture logs;
  auto r = doStopNet(
      nullptr,
      []() -> util::Result<std::unique_ptr<tunnel::Provider>> {
        return util::Fail("exec: \"iptables\": executable file not found in $PATH");
      },
      dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"iptables\": executable file not found in $PATH");
  EXPECT_EQ(LogCapture::Count(logs.Text(), "executable file not found"), 1);
}

TEST_F(TeardownTest, UserspaceWithDeviceClosesProvider) {
  FakeProvider p;
  p.user_mode = true;
  p.uswg_device_set = true;
  EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
  EXPECT_EQ(p.Calls(),
            (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)", "Close"}));
}

TEST_F(TeardownTest, UserspaceWithoutDeviceRemovesChainsAndLeftoverSockets) {
  LogCapture logs;
  fs::create_directories(dir_);
  MakeSocket("wg1.sock");
  std::ofstream(dir_ / "wg1.sock.old") << "keep";
  FakeProvider p;
  p.user_mode = true;
  EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
  EXPECT_EQ(p.Calls(), (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "wg1.sock")));
  EXPECT_TRUE(fs::exists(dir_ / "wg1.sock.old"));
  const std::string text = logs.Text();
  EXPECT_NE(text.find("number of files is 2"), std::string::npos);
  EXPECT_NE(text.find("file is {name:wg1.sock size:0 mode:Srwx"), std::string::npos);
  EXPECT_NE(text.find("deleted lingering wireguard API sock file from previous run, file: " +
                      (dir_ / "wg1.sock").string() + ":\n"),
            std::string::npos);
}

TEST_F(TeardownTest, StopNetCommandInUserspaceModeAlsoRemovesChains) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto factory = [journal]() -> util::Result<std::unique_ptr<tunnel::Provider>> {
    auto p = std::make_unique<FakeProvider>();
    p->journal = journal;
    p->user_mode = true;
    return std::unique_ptr<tunnel::Provider>(std::move(p));
  };
  EXPECT_TRUE(doStopNet(nullptr, factory, dir_));
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)", "Close"}));
}

TEST_F(TeardownTest, MissingSocketDirectoryCountsAsEmpty) {
  LogCapture logs;
  USWGDeleteAllAPISock(dir_);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("Failed to open directory, its fine during initial startup open " +
                      dir_.string() + ": No such file or directory"),
            std::string::npos);
  EXPECT_NE(text.find("number of files is 0"), std::string::npos);
}

}  // namespace
}  // namespace zorlin::connector
