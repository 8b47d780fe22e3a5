/*
 * Checks the SSH session's helpers against fixed inputs: the built-in banner text, rendering a
 * banner template file, merging and filtering a client's environment entries, and decoding window
 * dimensions. When the banner file is missing or fails to parse, rendering falls back to the
 * built-in message and logs why, and LogCapture gathers those lines for the checks at the end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sshd/banner.h"
#include "sshd/shell.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorlin::sshd {
namespace {

TEST(BannerTest, BuiltInBannerNamesUserAndConnector) {
  const std::string rule(61, '-');
  EXPECT_EQ(bannerMsg("alice", "lab"),
            rule + "\n            Zorlin Security - Example SSH Service            \n" + rule +
                "\nHi alice, You're seeing this message because you have successfully \n"
                "accessed the Example SSH Service running on the \nconnector: lab\n"
                "Now, go forth, publish your own services, and protect the \n"
                "world with zero trust access!\n" +
                rule + "\n");
}

TEST(BannerTest, TemplateFile) {
  testing::LogCapture capture;
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    std::string want;
  };
  // A template that fails while running keeps the output written before the failing field, here
  // "before ". A missing file or a parse error gives the built-in banner instead.
  const std::vector<Case> cases = {
      {"fields", "Hello {{ .Name }} on {{.Connector}}\n", "Hello bob on lab\n"},
      {"trimmed and commented", "{{/* c */}}[ {{- .Name -}} ]", "[bob]"},
      {"conditional", "{{if .Name}}named{{else}}anonymous{{end}}", "named"},
      {"fails while running: what came before stays", "before {{.Missing}} after", "before "},
      {"no file", "", bannerMsg("bob", "lab")},
      {"parse error", "{{.Name", bannerMsg("bob", "lab")},
  };
  for (const auto& c : cases) {
    // Every case reuses one path, so it is removed first; the "no file" case depends on that to
    // find no file.
    auto path = dir.path() / "banner.txt";
    std::filesystem::remove(path);
    if (!c.file.empty()) std::ofstream(path) << c.file;
    EXPECT_EQ(RenderBanner(path, "bob", "lab"), c.want) << c.name;
  }
  const std::string log = capture.Text();
  // The two fallback cases each leave their own line: the missing file reports the open error, and
  // the malformed template reports a parse error that names banner.txt.
  EXPECT_NE(log.find("Failed to parse banner file, err:open " + (dir.path() / "banner.txt").string() +
                     ": No such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to parse banner file, err:template: banner.txt:"), std::string::npos)
      << log;
}

TEST(SessionEnvTest, AppendEnvReplacesTheFirstEntryOfTheNameOrAppends) {
  struct Case {
    std::vector<std::string> env;
    std::string entry;
    std::vector<std::string> want;
  };
  // Only the first entry with the name is replaced, so LANG=D stays. TERM does not match TERMINAL,
  // because the name must be followed by '='. An entry without '=' is simply appended.
  const std::vector<Case> cases = {
      {DefaultEnv(), "TERM=vt100",
       {"LOGNAME=zorlin-example-user", "USER=zorlin-example-user",
        "HOME=/home/zorlin-example-user", "SHELL=/bin/rbash", "TERM=vt100"}},
      {{"A=1"}, "LANG=C", {"A=1", "LANG=C"}},
      {{"LANG=C", "LANG=D"}, "LANG=E", {"LANG=E", "LANG=D"}},
      {{"TERMINAL=x"}, "TERM=y", {"TERMINAL=x", "TERM=y"}},
      {{"A=1"}, "NOEQUALS", {"A=1", "NOEQUALS"}},
  };
  // Each case is taken by copy, so appendEnv can change its env in place.
  for (auto c : cases) {
    appendEnv(c.env, c.entry);
    EXPECT_EQ(c.env, c.want) << c.entry;
  }
}

TEST(SessionEnvTest, OnlyTerminalAndLocaleComeFromAClient) {
  for (const char* name : {"TERM", "LANG", "LC_ALL", "LC_CTYPE"}) EXPECT_TRUE(EnvAccepted(name));
  // The bare prefix LC_ and the empty name are refused too.
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "PATH", "HOME", "LC_", "BASH_ENV",
                           "TERMINFO", ""}) {
    EXPECT_FALSE(EnvAccepted(name)) << name;
  }
}

TEST(SessionSizeTest, ParseDims) {
  std::uint32_t w = 0, h = 0;
  // The input is two big-endian 32-bit words: 0x50 gives width 80 and 0x18 gives height 24, and
  // the bytes after the eighth are ignored. Seven bytes are too few, so that parse fails.
  EXPECT_TRUE(parseDims(std::string("\x00\x00\x00\x50\x00\x00\x00\x18rest", 12), w, h));
  EXPECT_EQ(w, 80u);
  EXPECT_EQ(h, 24u);
  EXPECT_FALSE(parseDims(std::string("\x00\x00\x00\x50\x00\x00\x00", 7), w, h));
}

}  // namespace
}  // namespace zorlin::sshd
