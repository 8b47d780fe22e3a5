#include "util/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/gofmt.h"

extern char** environ;

namespace zorlin::util {

namespace {

using Clock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string SignalText(int sig) {
  const char* name = sigabbrev_np(sig);
  if (sig == SIGKILL) return "signal: killed";
  if (sig == SIGTERM) return "signal: terminated";
  const char* desc = sigdescr_np(sig);
  if (desc != nullptr) {
    std::string text = desc;
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return Sprintf("signal: %s", name != nullptr ? name : std::to_string(sig));
}

// Closes the descriptors of a file-actions set and the pipe when leaving Run, on every path.
struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool has_actions = false;
  bool has_attr = false;
  int read_fd = -1;
  int write_fd = -1;

  ~SpawnResources() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attr) posix_spawnattr_destroy(&attr);
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
};

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return Errorf("exec: %q: %s", path, std::string(std::strerror(errno == 0 ? ENOENT : errno)));
  }
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? env : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) {
      // A relative PATH entry would make the result depend on the working directory.
      if (candidate.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
          std::string absolute(cwd);
          absolute += '/';
          absolute += candidate;
          candidate = std::move(absolute);
        }
      }
      return candidate;
    }
    start = end + 1;
  }
  return Errorf("exec: %q: executable file not found in $PATH", std::string(name));
}

RunResult Run(const std::string& command, const std::vector<std::string>& args,
              std::optional<std::chrono::nanoseconds> deadline) {
  RunResult result;
  const auto start = Clock::now();

  auto path = LookPath(command);
  if (!path) {
    result.status = std::unexpected(path.error());
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnResources res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = Errorf("pipe: %s", std::string(std::strerror(errno)));
    return result;
  }
  res.read_fd = fds[0];
  res.write_fd = fds[1];

  posix_spawn_file_actions_init(&res.actions);
  res.has_actions = true;
  posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&res.actions, res.write_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&res.actions, res.write_fd, STDERR_FILENO);
  // Libraries in this process may open descriptors without close-on-exec; none may leak.
  posix_spawn_file_actions_addclosefrom_np(&res.actions, STDERR_FILENO + 1);

  posix_spawnattr_init(&res.attr);
  res.has_attr = true;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all_default;
  sigfillset(&all_default);
  posix_spawnattr_setsigmask(&res.attr, &empty);
  posix_spawnattr_setsigdefault(&res.attr, &all_default);
  // Its own process group, so that a deadline kill also reaches anything the child started.
  posix_spawnattr_setpgroup(&res.attr, 0);
  posix_spawnattr_setflags(&res.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &res.actions, &res.attr, argv.data(), environ);
  ::close(res.write_fd);
  res.write_fd = -1;
  if (rc != 0) {
    result.status = Errorf("fork/exec %s: %s", *path, std::string(std::strerror(rc)));
    return result;
  }

  bool killed_at_deadline = false;
  std::array<char, 4096> buf;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - (Clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        ::kill(-pid, SIGKILL);
        killed_at_deadline = true;
        break;
      }
      timeout_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    pollfd p{res.read_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    const ssize_t got = ::read(res.read_fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    result.output.append(buf.data(), static_cast<std::size_t>(got));
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      result.status = Errorf("wait: %s", std::string(std::strerror(errno)));
      return result;
    }
  }
  if (killed_at_deadline) {
    result.status = Fail("signal: killed");
  } else if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) != 0) result.status = Errorf("exit status %d", WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    result.status = Fail(SignalText(WTERMSIG(wstatus)));
  }
  return result;
}

}  // namespace zorlin::util
