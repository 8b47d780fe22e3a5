/*
 * Writes the device's log lines to a file of its own. Open gets an append-only descriptor and
 * strips its group and other permission bits. Info and Error both go through Write, which stamps
 * the current local time and the caller's file and line through FormatDeviceLogLine, then hands
 * the whole line to a single write call.
 */
#include "wg/device_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>


namespace zorlin::wg {

std::string FormatDeviceLogLine(bool error, std::time_t when, std::string_view file, int line,
                                std::string_view message) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // Keeps the base name only: "src/wg/uapi.cc" becomes "uapi.cc", and a name without a slash stays
  // as it is.
  if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // tm_year counts from 1900 and tm_mon from 0, so December 2026 is stored as 126 and 11.
  std::string text = fmt::format("{}: {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}",
                                 error ? "ERROR" : "INFO", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, line, message);
  // The prefix means the text is never empty, and a message that already ends in a newline keeps
  // just that one.
  if (text.back() != '\n') text += '\n';
  return text;
}

util::Result<std::unique_ptr<DeviceLog>> DeviceLog::Open(const std::filesystem::path& path) {
  // The device's errors can quote what its clients sent: the file is the owner's alone, also
  // one that an earlier version left readable to others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return util::Fail(util::Error(fmt::format("open {}: {}", path.string(), util::ErrnoText(err)), err));
  }
  struct stat st{};
  // Only the owner bits are kept, so 0644 becomes 0600; a file with no group or other bits skips
  // fchmod.
  if (::fstat(fd, &st) < 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) < 0)) {
    const int err = errno;
    ::close(fd);
    return util::Fail(util::Error(fmt::format("chmod {}: {}", path.string(), util::ErrnoText(err)), err));
  }
  return std::unique_ptr<DeviceLog>(new DeviceLog(fd));
}

DeviceLog::~DeviceLog() { ::close(fd_); }

void DeviceLog::Info(std::string_view message, std::source_location where) {
  Write(false, message, where);
}

void DeviceLog::Error(std::string_view message, std::source_location where) {
  Write(true, message, where);
}

void DeviceLog::Write(bool error, std::string_view message, const std::source_location& where) {
  const std::string text = FormatDeviceLogLine(error, std::time(nullptr), where.file_name(),
                                               static_cast<int>(where.line()), message);
  // A lost device log line is not worth failing anything for.
  (void)!::write(fd_, text.data(), text.size());
}

}  // namespace zorlin::wg
