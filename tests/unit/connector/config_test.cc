#include "connector/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zorlin::connector {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "connector-config.yaml";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteFile(const std::string& text) { std::ofstream(path_) << text; }

  fs::path dir_, path_;
};

TEST_F(ConfigFile, Table) {
  struct Case {
    std::string yaml;
    std::optional<Config> want;
    std::string error;  // with %s for the path
  };
  const Case cases[] = {
      {"command_center_url: https://cc.example\napi_key_secret: k\nconnector_name: c1\n",
       Config{"https://cc.example", "k", "c1", false}, ""},
      {"command_center_url: ' https://cc '\napi_key_secret: \" k \"\nconnector_name: c1\n"
       "disable_example_services: true\nextra: ignored\n",
       Config{" https://cc ", " k ", "c1", true}, ""},
      {"command_center_url: u\napi_key_secret: k\nconnector_name: 42\ndisable_example_services: no\n",
       Config{"u", "k", "42", false}, ""},
      {"", std::nullopt, "EOF"},
      {"# only a comment\n", std::nullopt, "EOF"},
      {"command_center_url: '   '\napi_key_secret: k\nconnector_name: c\n", std::nullopt,
       "empty command center URL in config file %s"},
      {"api_key_secret: k\n", std::nullopt, "empty command center URL in config file %s"},
      {"command_center_url: u\napi_key_secret: k\n", std::nullopt,
       "empty connector name in config file %s"},
      {"command_center_url: u\nconnector_name: c\napi_key_secret: \"\\t\"\n", std::nullopt,
       "empty API key in config file %s"},
  };
  for (const auto& c : cases) {
    WriteFile(c.yaml);
    auto got = loadConfig(path_);
    if (c.want) {
      ASSERT_TRUE(got) << c.yaml << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.yaml;
    } else {
      ASSERT_FALSE(got) << c.yaml;
      std::string want = c.error;
      if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path_.string());
      EXPECT_EQ(got.error().message(), want) << c.yaml;
    }
  }
}

TEST_F(ConfigFile, MalformedInputFailsClearly) {
  const char* bad[] = {
      "command_center_url: [unclosed\n",
      "- a\n- b\n",
      "just text\n",
      "command_center_url: {a: b}\napi_key_secret: k\nconnector_name: c\n",
      "command_center_url: u\napi_key_secret: k\nconnector_name: c\ndisable_example_services: perhaps\n",
  };
  for (const char* yaml : bad) {
    WriteFile(yaml);
    auto got = loadConfig(path_);
    ASSERT_FALSE(got) << yaml;
    EXPECT_FALSE(got.error().message().empty());
  }
}

TEST_F(ConfigFile, MissingAndUnreadableFiles) {
  auto missing = loadConfig(dir_ / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "absent.yaml").string() + ": No such file or directory");
  auto directory = loadConfig(dir_);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find("Is a directory"), std::string::npos);
}

TEST(HoldsExampleValues, TheShippedExampleDoesAndARealOneDoesNot) {
  auto example = loadConfig(fs::path(ZORLIN_TEST_DATA) / "../../../packaging/connector-config.yaml");
  ASSERT_TRUE(example.has_value()) << example.error().message();
  EXPECT_TRUE(HoldsExampleValues(*example));
  Config edited = *example;
  edited.CommandCenterURL = "https://cc.corp.example";
  EXPECT_TRUE(HoldsExampleValues(edited)) << "the example key is still there";
  edited.APIKeySecret = "a-real-key";
  EXPECT_FALSE(HoldsExampleValues(edited));
}

TEST(SanitizeConfig, RedactsKeyAndKeepsFieldOrder) {
  const Config c{"https://cc/<x>", "super-secret", "name\"1", true};
  const std::string s = SanitizeConfig(c);
  EXPECT_EQ(s,
            "{\"command_center_url\":\"https://cc/\\u003cx\\u003e\",\"api_key_secret\":\"[redacted]\","
            "\"connector_name\":\"name\\\"1\",\"disable_example_services\":true}");
  EXPECT_EQ(s.find("super-secret"), std::string::npos);
}

TEST(SanitizeConfig, RedactsAPasswordInTheURL) {
  const Config c{"https://ops:pa55@cc.example/api", "k", "n", false};
  EXPECT_EQ(SanitizeConfig(c),
            "{\"command_center_url\":\"https://ops:[redacted]@cc.example/api\",\"api_key_secret\":"
            "\"[redacted]\",\"connector_name\":\"n\",\"disable_example_services\":false}");
}

TEST(RedactURL, ShowsOnlyThePasswordAsRedacted) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://cc.example/api", "https://cc.example/api"},
      {"https://user:secret@cc.example/api", "https://user:[redacted]@cc.example/api"},
      {"https://user:secret@cc.example:8443", "https://user:[redacted]@cc.example:8443"},
      {"https://user@cc.example/", "https://user@cc.example/"},
      {"https://user:@cc.example/", "https://user:[redacted]@cc.example/"},
      {"https://u:p@ss:w@rd@cc.example/x", "https://u:[redacted]@cc.example/x"},
      {"https://cc.example/users/@me:x", "https://cc.example/users/@me:x"},
      {"https://cc.example?u=a:b@c", "https://cc.example?u=a:b@c"},
      {"user:secret@cc.example/api", "user:[redacted]@cc.example/api"},
      {"https://[::1]:8443/api", "https://[::1]:8443/api"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace zorlin::connector
