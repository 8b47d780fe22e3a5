/*
 * Maps HTTP request targets to files under an assets directory and opens them. RouteTarget drops
 * query, fragment, scheme and host, requires the first segment to be "assets", and percent-decodes
 * the later segments into a relative file name, refusing empty, dot and slash- or NUL-bearing
 * segments. OpenAsset opens that name beneath a descriptor for the directory with openat2, falling
 * back to opening one component at a time without following links when openat2 is absent, and
 * returns the descriptor and size of a regular file. ContentTypeFor picks a MIME type from the
 * extension, and FdCloser closes descriptors on each early return.
 */
#include "web/assets.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "util/message_format.h"

namespace zorlin::web {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two more bytes after it, each a hex digit, or the whole input is refused.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Always yields at least one piece: "" gives {""}, and "a//b/" gives a, an empty piece, b and an
// empty piece.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Without openat2: every component opened on its own, refusing every symbolic link.
int OpenNoLinks(int dir_fd, std::string_view file) {
  int at = dir_fd;
  FdCloser held{-1};
  const auto parts = Split(file);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    const int flags = last ? (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)
                           : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = ::openat(at, name.c_str(), flags);
    if (fd < 0) return -1;
    if (last) return fd;
    if (held.fd >= 0) ::close(held.fd);
    held.fd = fd;
    at = fd;
  }
  return -1;
}

}  // namespace

Route RouteTarget(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      const auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target.front() != '/') return Route{};
  const auto parts = Split(target.substr(1));
  // Fewer than two segments, or a first segment other than "assets", is not an asset route.
  if (parts.size() < 2 || PercentDecode(parts[0]) != "assets") return Route{};

  Route route{.asset = true, .file = {}};
  std::string file;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto name = PercentDecode(parts[i]);
    // A bad segment, as in "/assets/../x" or an escaped "%2F" or "%00", yields an asset route with
    // an empty file, which OpenAsset refuses.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return route;
    if (!file.empty()) file += '/';
    file += *name;
  }
  route.file = std::move(file);
  return route;
}

std::string_view ContentTypeFor(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"avif", "image/avif"},
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
      {"mp4", "video/mp4"},
  }};
  // The extension follows the last '.' of the last path segment, lowercased; "a.tar.gz" gives
  // "gz", which is unlisted, and a name with no dot gives octet-stream.
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = Lower(file_name.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

util::Result<AssetFile> OpenAsset(const std::filesystem::path& assets_dir, std::string_view file) {
  if (file.empty()) return util::Fail("not a file name");
  const int dir_fd = ::open(assets_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return util::Errorf("open %s: %s", assets_dir.string(), util::Errno(errno));
  FdCloser dir{dir_fd};

  const std::string name(file);
  open_how how{};
  // O_NONBLOCK keeps opening a FIFO or device from blocking; such files are refused below.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The name must resolve beneath dir_fd, with no escape through "..", an absolute path or a
  // symbolic link, and no magic links; ENOSYS means the kernel lacks openat2.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = OpenNoLinks(dir_fd, file);
  if (fd < 0) return util::Errorf("open %s: %s", name, util::Errno(errno));
  FdCloser opened{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Errorf("stat %s: %s", name, util::Errno(errno));
  if (!S_ISREG(st.st_mode)) return util::Errorf("%s is not a regular file", name);
  // Releases ownership so the returned descriptor stays open; the caller must close it.
  opened.fd = -1;
  return AssetFile{.fd = fd, .size = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace zorlin::web
