#pragma once

// Collects what the code under test logs: logging goes to a file sink in a temporary folder, and
// Text() closes logging and reads the lines back. The console's copy goes nowhere: a test that
// logs thousands of lines must not print them, and one that needs them has Text().

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace zorlin::testing {

class LogCapture {
public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("log-capture-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    log::LogPaths paths;
    paths.directory = dir_;
    paths.rotation.file = dir_ / "connector.log";
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd_ >= 0) paths.console_fd = null_fd_;
    log::setupLogging(false, paths);
  }
  ~LogCapture() {
    log::Close();
    if (null_fd_ >= 0) ::close(null_fd_);
    std::filesystem::remove_all(dir_);
  }

  // Everything logged so far; logging is closed afterwards.
  std::string Text() {
    log::Close();
    std::ifstream in(dir_ / "connector.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  int null_fd_ = -1;
};

}  // namespace zorlin::testing
