/*
 * Builds "op path: reason" errors and wraps two system-call loops: directory creation that walks
 * the path one component at a time, and a write loop that retries interrupted and partial writes
 * until every byte is out.
 */
#include "log/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorlin::log::fs {

util::Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": ";
  text += util::ErrnoText(err);
  return util::Error(std::move(text), err);
}

util::Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  // A path that already exists is judged by stat alone: a directory is success, and anything else
  // fails with ENOTDIR before anything is created.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Walk down from the root so the error names the component that is in the way.
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    // EEXIST alone is no failure, since the component may be a directory made earlier or by
    // another process; the stat below decides.
    if (err != EEXIST) return util::Fail(PathError("mkdir", partial, err));
    if (::stat(partial.c_str(), &st) != 0) return util::Fail(PathError("mkdir", partial, errno));
    if (!S_ISDIR(st.st_mode)) return util::Fail(PathError("mkdir", partial, ENOTDIR));
  }
  return {};
}

util::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::ErrnoError(errno));
    }
    // n is what write accepted; the loop continues with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zorlin::log::fs
