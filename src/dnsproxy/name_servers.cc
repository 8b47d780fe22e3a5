/*
 * Reads a whole resolver configuration file and picks out its name server entries. ReadFile reads
 * until end of file and returns an error naming the file if opening or reading fails.
 * getNameServers splits the text at newlines, splits each line into words with Fields, and keeps
 * the second word of any line whose first word is "nameserver".
 */
#include "dnsproxy/name_servers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace {

util::Result<std::string> ReadFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Errorf("open %s: %s", path.string(), util::Errno(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return util::Errorf("read %s: %s", path.string(), util::Errno(err));
    }
  }
  ::close(fd);
  return text;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

util::Result<std::vector<std::string>> getNameServers(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return util::Fail(text.error());
  std::vector<std::string> servers;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a trailing newline is still read: find gives npos, so the line is the
    // whole rest.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto words = Fields(line);
    if (words.size() >= 2 && words[0] == "nameserver") servers.emplace_back(words[1]);
  }
  return servers;
}

}  // namespace zorlin::dnsproxy
