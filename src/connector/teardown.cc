#include "connector/teardown.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/log.h"
#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::connector {

namespace {

struct Entry {
  std::string name;
  struct stat st {};
  bool has_stat = false;
};

// "{name:wg1.sock size:0 mode:Srwxr-xr-x modTime:2024-03-05 14:07:09 +0100}"
std::string DescribeEntry(const Entry& e) {
  // Names are whatever other programs put in the folder.
  const util::OutsideText name = util::Outside(e.name);
  if (!e.has_stat) return util::Sprintf("{name:%s}", name);
  const mode_t m = e.st.st_mode;
  std::string mode;
  if (S_ISDIR(m)) mode += 'd';
  else if (S_ISSOCK(m)) mode += 'S';
  else if (S_ISLNK(m)) mode += 'L';
  else if (S_ISFIFO(m)) mode += 'p';
  else if (S_ISCHR(m)) mode += 'c';
  else if (S_ISBLK(m)) mode += 'D';
  else mode += '-';
  const char* rwx = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) mode += (m & (1u << bit)) ? rwx[8 - bit] : '-';
  std::tm tm{};
  const time_t t = e.st.st_mtim.tv_sec;
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);
  return util::Sprintf("{name:%s size:%d mode:%s modTime:%s}", name,
                       static_cast<long long>(e.st.st_size), mode, std::string(when));
}

struct SocketState {
  bool answers = false;
  int error = 0;  // why a connect failed
};

// Whether a server listens on the unix socket at `path`. Refused means nobody: the file is left
// from a process that is gone. A full backlog (EAGAIN) still means somebody listens.
SocketState ProbeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return {false, ENAMETOOLONG};
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {false, errno};
  SocketState state;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    state.answers = true;
  } else {
    state.error = errno;
    state.answers = state.error == EAGAIN || state.error == EINPROGRESS;
  }
  ::close(fd);
  return state;
}

}  // namespace

void USWGDeleteAllAPISock(const std::filesystem::path& socket_dir) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(socket_dir.c_str());
  if (dir == nullptr) {
    log::Info("Failed to open directory, its fine during initial startup %+v",
              util::Sprintf("open %s: %s", socket_dir.string(), std::string(std::strerror(errno))));
  } else {
    while (const dirent* d = ::readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      Entry e{name, {}, false};
      e.has_stat = ::fstatat(::dirfd(dir), d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) == 0;
      entries.push_back(std::move(e));
    }
    ::closedir(dir);
  }

  log::Info("number of files is %d", entries.size());
  // Other programs keep their devices' sockets in this folder too (a wireguard-go wg0, say):
  // only this daemon's interface's socket is ours to remove, and only once nothing serves it.
  const std::string own = tunnel::InterfaceName(1) + ".sock";
  for (const auto& e : entries) {
    log::Info("file is %+v", DescribeEntry(e));
    if (e.name != own) continue;
    const std::string path = (socket_dir / e.name).string();
    const SocketState state = ProbeSocket(path);
    if (state.answers) {
      log::Info("wireguard API sock file %s is in use, left in place", path);
      continue;
    }
    if (state.error == ENOENT) continue;  // gone meanwhile
    if (state.error != ECONNREFUSED) {
      log::Error("failed to delete lingering wireguard API sock file from previous run, file: %s, "
                 "err: %s",
                 path,
                 util::Sprintf("connect %s: %s", path, std::string(std::strerror(state.error))));
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      log::Error(
          "failed to delete lingering wireguard API sock file from previous run, file: %s, err: %s",
          path, util::Sprintf("remove %s: %s", path, std::string(std::strerror(errno))));
    } else {
      log::Info("deleted lingering wireguard API sock file from previous run, file: %s:", path);
    }
  }
}

util::Status USWGStopNet(tunnel::Provider* provider, const std::filesystem::path& socket_dir) {
  if (provider != nullptr && provider->IsUSWGDeviceSet()) {
    (void)provider->Down(1);
    (void)provider->Close();
  } else {
    // Without a device held, chains and jumps may still be left by a process that was killed;
    // they would make every later InitIPTables fail. Down removes them (its link step just fails
    // when there is no link).
    if (provider != nullptr) (void)provider->Down(1);
    USWGDeleteAllAPISock(socket_dir);
  }
  return {};
}

util::Status doStopNet(tunnel::Provider* provider, const ProviderFactory& make,
                       const std::filesystem::path& socket_dir) {
  std::unique_ptr<tunnel::Provider> own;
  if (provider == nullptr) {
    auto made = make();
    if (!made) {
      log::Error(made.error());
      return std::unexpected(made.error());
    }
    own = std::move(*made);
    provider = own.get();
  }

  provider->RemoveObsoleteIptablesRules();
  util::Status result;
  if (provider->IsUserMode()) {
    result = USWGStopNet(provider, socket_dir);
  } else {
    (void)provider->Down(1);
    (void)provider->DeleteWg(1);
  }
  if (own) (void)own->Close();
  return result;
}

}  // namespace zorlin::connector
