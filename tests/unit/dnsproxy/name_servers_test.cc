/*
 * Tests getNameServers against resolv.conf-style files written into a directory named from the
 * process id and the test name, which TearDown removes. Together the tests require that servers
 * come back in file order, and that a line counts only when its first whitespace-separated word is
 * exactly nameserver with a word after it. Text after that word is dropped and the word is not
 * checked as an address. The tests also pin the exact error text for a file that cannot be opened
 * or read.
 */
#include "dnsproxy/name_servers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zorlin::dnsproxy {
namespace {

class ResolvConf : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ns-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& text) {
    const auto p = dir_ / "resolv.conf";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(ResolvConf, TwoServersInFileOrder) {
  auto got = getNameServers(Write("nameserver 10.0.0.2\nnameserver 10.0.0.3\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST_F(ResolvConf, TabSeparatedLineQualifies) {
  auto got = getNameServers(Write("nameserver\t10.0.0.2\n  nameserver \t 10.0.0.4  \n"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
}

TEST_F(ResolvConf, OnlyLinesWhoseFirstWordIsNameserver) {
  auto got =
      getNameServers(Write("# nameserver 1.1.1.1\n"
                           "; nameserver 1.1.1.2\n"
                           "#nameserver 1.1.1.3\n"
                           "nameserver1.1.1.4\n"
                           "Nameserver 1.1.1.5\n"
                           "nameserver\n"
                           "search example.com\n"
                           "nameserver 10.0.0.9 # the office\n"
                           "nameserver not-an-address"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"10.0.0.9", "not-an-address"}));
}

TEST_F(ResolvConf, CommentsOnlyGiveAnEmptyList) {
  auto got = getNameServers(Write("# generated\n# nameserver 10.0.0.2\n"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(ResolvConf, MissingFileNamesTheFile) {
  const auto p = dir_ / "absent.conf";
  auto got = getNameServers(p);
  ASSERT_FALSE(got);
  // The prefix names the step that failed (open here, read for a directory), followed by the path.
  EXPECT_EQ(got.error().message(), "open " + p.string() + ": no such file or directory");
}

TEST_F(ResolvConf, DirectoryIsAReadError) {
  auto got = getNameServers(dir_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace zorlin::dnsproxy
