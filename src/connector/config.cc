#include "connector/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "servicetunnel/satellite.h"
#include "util/message_format.h"

namespace zorlin::connector {

namespace {

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

util::Result<std::string> ReadText(const YAML::Node& node, const char* key) {
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return util::Errorf("yaml: line %d: cannot decode %s: expected a text value", node.Mark().line + 1,
                        key);
  }
  return node.Scalar();
}

util::Result<bool> ReadBool(const YAML::Node& node, const char* key) {
  if (!node || node.IsNull()) return false;
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return util::Errorf("yaml: line %d: cannot decode %s: expected true or false",
                        node.Mark().line + 1, key);
  }
  return value;
}

}  // namespace

bool HoldsExampleValues(const Config& config) {
  return config.CommandCenterURL == "https://command-center.example" ||
         config.APIKeySecret == "replace-with-the-connector-api-key";
}

util::Result<Config> loadConfig(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return util::Errorf("open %s: %s", path.string(), std::string(std::strerror(errno)));
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return util::Errorf("read %s: %s", path.string(), std::string(std::strerror(err)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);

  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return util::Errorf("yaml: %s", e.what());
  }
  // A file with no document at all, not even an empty mapping.
  if (!root || root.IsNull()) return util::Fail("EOF");
  if (!root.IsMap()) {
    return util::Errorf("yaml: line %d: cannot decode the configuration: expected a mapping",
                        root.Mark().line + 1);
  }

  Config config;
  try {
    auto url = ReadText(root["command_center_url"], "command_center_url");
    if (!url) return std::unexpected(url.error());
    auto key = ReadText(root["api_key_secret"], "api_key_secret");
    if (!key) return std::unexpected(key.error());
    auto name = ReadText(root["connector_name"], "connector_name");
    if (!name) return std::unexpected(name.error());
    auto disable = ReadBool(root["disable_example_services"], "disable_example_services");
    if (!disable) return std::unexpected(disable.error());
    config = Config{*url, *key, *name, *disable};
  } catch (const YAML::Exception& e) {
    return util::Errorf("yaml: %s", e.what());
  }

  if (IsBlank(config.CommandCenterURL)) {
    return util::Errorf("empty command center URL in config file %s", path.string());
  }
  if (IsBlank(config.ConnectorName)) {
    return util::Errorf("empty connector name in config file %s", path.string());
  }
  if (IsBlank(config.APIKeySecret)) {
    return util::Errorf("empty API key in config file %s", path.string());
  }
  return config;
}

std::string RedactURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' ends the user information: a password may itself hold an unescaped '@'.
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "[redacted]";
  out += url.substr(start + at);
  return out;
}

std::string SanitizeConfig(const Config& config) {
  std::string out = "{\"command_center_url\":";
  servicetunnel::AppendJSONString(out, RedactURL(config.CommandCenterURL));
  out += ",\"api_key_secret\":\"[redacted]\",\"connector_name\":";
  servicetunnel::AppendJSONString(out, config.ConnectorName);
  out += ",\"disable_example_services\":";
  out += config.DisableExampleServices ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace zorlin::connector
