/*
 * Tests stopping the network: `doStopNet` gets either a `FakeProvider` or a factory that makes
 * one, and each test checks the provider calls recorded, the result and the log. Userspace-mode
 * tests also check which unix socket files in a per-test directory survive. `MakeSocket` builds
 * those sockets, either still listened on or closed and left behind. The fixture removes that
 * directory before and after each test, so a test that needs it creates it.
 */
#include "connector/teardown.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
    // Removed but not created: `MissingSocketDirectoryCountsAsEmpty` needs the directory absent,
    // and the other tests create it themselves.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Closes the sockets that live `MakeSocket` calls kept listening, before their files are
    // deleted.
    TearDownListeners();
    fs::remove_all(dir_);
  }

  void TearDownListeners() {
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
  }

  // A unix socket file; `live`: still served, as another program's device (or a running
  // daemon's) serves it; otherwise what a device that was killed leaves behind.
  void MakeSocket(const std::string& name, bool live = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / name).string();
    // `LT`, not `LE`: the zeroed `addr` must keep a byte for the terminating NUL after the copied
    // path. A failed ASSERT here returns only from this helper, not from the test.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    // `bind` creates the socket file; without a later `listen`, a connect to it is refused, which
    // is how a left-behind socket looks.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (live) {
      ASSERT_EQ(::listen(fd, 1), 0);
      listeners_.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  fs::path dir_;
  std::vector<int> listeners_;
};

TEST_F(TeardownTest, KernelModeTakesInterfaceDownAndDeletesIt) {
  FakeProvider p;
  // Both steps fail, yet the result is still true and `DeleteWg` is still attempted after `Down`
  // failed; a provider passed in is not closed in kernel mode.
  p.FailOn("Down(1)", "no such device");
  p.FailOn("DeleteWg(1)", "exit status 1");
  EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
  EXPECT_EQ(p.Calls(),
            (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)", "DeleteWg(1)"}));
}

TEST_F(TeardownTest, WithoutProviderMakesOneAndClosesIt) {
  // Shared with the factory's provider, which `doStopNet` destroys before returning, so its calls
  // can still be read afterwards.
  auto journal = std::make_shared<std::vector<std::string>>();
  auto factory = [journal]() -> util::Result<std::unique_ptr<tunnel::Provider>> {
    auto p = std::make_unique<FakeProvider>();
    p->journal = journal;
    return std::unique_ptr<tunnel::Provider>(std::move(p));
  };
  EXPECT_TRUE(doStopNet(nullptr, factory, dir_));
  // A provider that `doStopNet` made itself is closed last.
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
  // The factory's error comes back unchanged and is logged exactly once.
  EXPECT_EQ(LogCapture::Count(logs.Text(), "executable file not found"), 1);
}

TEST_F(TeardownTest, UserspaceWithDeviceClosesProvider) {
  FakeProvider p;
  p.user_mode = true;
  p.uswg_device_set = true;
  EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
  // With the userspace device set there is no `DeleteWg` and no socket cleanup, and `Close` is
  // called even on a provider passed in.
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
  // `symlink_status` does not follow the path, so any entry still at that name counts as not
  // deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "wg1.sock")));
  EXPECT_TRUE(fs::exists(dir_ / "wg1.sock.old"));
  const std::string text = logs.Text();
  // The logged count covers every entry in the directory, the kept `.old` file included.
  EXPECT_NE(text.find("number of files is 2"), std::string::npos);
  EXPECT_NE(text.find("file is {name:wg1.sock size:0 mode:Srwx"), std::string::npos);
  EXPECT_NE(text.find("deleted lingering wireguard API sock file from previous run, file: " +
                      (dir_ / "wg1.sock").string() + ":\n"),
            std::string::npos);
}

// The folder is shared with other programs' devices: only this daemon's own socket goes, and
// only when nobody answers on it.
TEST_F(TeardownTest, OnlyOurOwnSocketNobodyServesIsDeleted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> sockets;  // name, live
    std::vector<std::string> kept;
    const char* logged;
  };
  // Keeping a stale `wg10.sock` shows the name must match `wg1.sock` whole, not by prefix.
  const Case cases[] = {
      {"StaleOwn", {{"wg1.sock", false}}, {}, "deleted lingering wireguard API sock file"},
      {"LiveOwn", {{"wg1.sock", true}}, {"wg1.sock"}, "wg1.sock is in use, left in place"},
      {"OtherProgramsLive", {{"wg0.sock", true}, {"wg1.sock", false}}, {"wg0.sock"},
       "deleted lingering wireguard API sock file"},
      {"OtherProgramsStale", {{"wg0.sock", false}, {"wg10.sock", false}},
       {"wg0.sock", "wg10.sock"}, "number of files is 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Live sockets stay open in `listeners_` until `TearDownListeners` at the end of each case, so
    // each case starts with none.
    for (const auto& [name, live] : c.sockets) MakeSocket(name, live);
    LogCapture logs;
    FakeProvider p;
    p.user_mode = true;
    EXPECT_TRUE(doStopNet(&p, nullptr, dir_));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
    // `directory_iterator` order is unspecified; each `kept` list is written already sorted to
    // compare equal.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.kept);
    const std::string text = logs.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // No case, the in-use socket included, may log at error level.
    EXPECT_EQ(text.find("[EROR]"), std::string::npos) << text;
    TearDownListeners();
  }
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
  // In user mode a factory-made provider gets no `DeleteWg` but is still closed.
  EXPECT_EQ(*journal,
            (std::vector<std::string>{"RemoveObsoleteIptablesRules", "Down(1)", "Close"}));
}

TEST_F(TeardownTest, MissingSocketDirectoryCountsAsEmpty) {
  LogCapture logs;
  // `dir_` was never created in this test; the missing directory is logged and counted as zero
  // files rather than failing.
  USWGDeleteAllAPISock(dir_);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("Failed to open directory, its fine during initial startup open " +
                      dir_.string() + ": No such file or directory"),
            std::string::npos);
  EXPECT_NE(text.find("number of files is 0"), std::string::npos);
}

}  // namespace
}  // namespace zorlin::connector
