#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zorlin::connector {

inline constexpr const char* kConfigPath = "/opt/zorlin/connector-config.yaml";

// The daemon's own settings, read once at start.
struct Config {
  std::string CommandCenterURL;
  std::string APIKeySecret;
  std::string ConnectorName;
  bool DisableExampleServices = false;

  bool operator==(const Config&) const = default;
};

// Reads and checks the YAML file. Values are kept as written; only the emptiness checks ignore
// surrounding blanks. An empty file fails with "EOF".
util::Result<Config> loadConfig(const std::filesystem::path& path = kConfigPath);

// Whether the record still holds a value of the example file the package installs, which no
// command center accepts.
bool HoldsExampleValues(const Config& config);

// The record as compact JSON in field order, with the API key shown as "[redacted]", and so is
// a password in the command center's URL.
std::string SanitizeConfig(const Config& config);

// `url` with the password of its user information, if any, shown as "[redacted]":
// "https://user:[redacted]@host/path". Anything else stays as written.
std::string RedactURL(std::string_view url);

}  // namespace zorlin::connector
