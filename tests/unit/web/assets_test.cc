#include "web/assets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace zorlin::web {
namespace {

TEST(RouteTarget, PageOrAssetAndTheFileNamed) {
  struct Case {
    const char* target;
    bool asset;
    const char* file;
  } cases[] = {
      {"/", false, ""},
      {"/index.html", false, ""},
      {"/assets", false, ""},
      {"/assetsx/a.css", false, ""},
      {"/x/assets/a.css", false, ""},
      {"*", false, ""},
      {"", false, ""},
      {"/assets/a.css", true, "a.css"},
      {"/assets/css/a.css?v=1#top", true, "css/a.css"},
      {"/%61ssets/a.css", true, "a.css"},
      {"/assets/my%20file.txt", true, "my file.txt"},
      {"https://host:9443/assets/a.css", true, "a.css"},
      {"HTTP://host/assets/a.css", true, "a.css"},
      {"https://host", false, ""},
      // Everything below names no file: refused whatever is on disk.
      {"/assets/", true, ""},
      {"/assets/css/", true, ""},
      {"/assets//a.css", true, ""},
      {"/assets/../index.html", true, ""},
      {"/assets/./a.css", true, ""},
      {"/assets/%2e%2e/index.html", true, ""},
      {"/assets/%2E/a.css", true, ""},
      {"/assets/..%2findex.html", true, ""},
      {"/assets/css%2Fa.css", true, ""},
      {"/assets/a.css%00.png", true, ""},
      {"/assets/%zz", true, ""},
      {"/assets/a%2", true, ""},
      {"/assets/css/../../x", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Route r = RouteTarget(c.target);
    EXPECT_EQ(r.asset, c.asset);
    EXPECT_EQ(r.file, c.file);
  }
}

TEST(ContentTypeFor, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"site.css", "text/css; charset=utf-8"},
      {"js/app.JS", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"a.b/noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"index.html", "text/html; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

TEST(OpenAsset, OnlyRegularFilesInsideTheFolder) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "www";
  const auto assets = root / "assets";
  std::filesystem::create_directories(assets / "css");
  std::filesystem::create_directories(assets / "dir");
  std::ofstream(assets / "css" / "a.css") << "body{}";
  std::ofstream(root / "secret.txt") << "secret";
  std::filesystem::create_symlink("css/a.css", assets / "inside.css");
  std::filesystem::create_symlink("../secret.txt", assets / "out");
  std::filesystem::create_symlink((root / "secret.txt").string(), assets / "absolute");
  std::filesystem::create_directory_symlink("..", assets / "up");
  ASSERT_EQ(::mkfifo((assets / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* file;
    long long size;  // -1: refused
  } cases[] = {
      {"css/a.css", 6}, {"inside.css", 6}, {"out", -1},  {"absolute", -1}, {"up/secret.txt", -1},
      {"dir", -1},      {"css", -1},       {"pipe", -1}, {"missing", -1},  {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto f = OpenAsset(assets, c.file);
    if (c.size < 0) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->size, static_cast<std::uint64_t>(c.size));
    EXPECT_EQ(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(f->fd);
  }
  EXPECT_FALSE(OpenAsset(tmp.path() / "nowhere", "a.css").has_value());
}

}  // namespace
}  // namespace zorlin::web
