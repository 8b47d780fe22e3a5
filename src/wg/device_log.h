#pragma once

// The userspace device's own log file "<log dir>/<interface>.log", apart from the daemon's
// log. Lines read "INFO: 2026/12/16 09:10:11 uapi.cc:377: message" in local time, "ERROR:" for
// errors; one write per line, so lines of concurrent threads never interleave.

#include <ctime>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zorlin::wg {

// One line with its newline; the file is the base name of `file`.
std::string FormatDeviceLogLine(bool error, std::time_t when, std::string_view file, int line,
                                std::string_view message);

class DeviceLog {
public:
  // Appends to the file, creating it with mode 0600 (and taking group and other access from
  // one that had it); its directory must exist.
  static util::Result<std::unique_ptr<DeviceLog>> Open(const std::filesystem::path& path);
  ~DeviceLog();
  DeviceLog(const DeviceLog&) = delete;
  DeviceLog& operator=(const DeviceLog&) = delete;

  void Info(std::string_view message, std::source_location where = std::source_location::current());
  void Error(std::string_view message, std::source_location where = std::source_location::current());

private:
  explicit DeviceLog(int fd) : fd_(fd) {}
  void Write(bool error, std::string_view message, const std::source_location& where);
  const int fd_;
};

}  // namespace zorlin::wg
