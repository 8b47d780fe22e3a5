#include "util/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "util/message_format.h"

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
  int pid_fd = -1;
  int input_fd = -1;
  int stop_fd = -1;

  ~SpawnResources() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attr) posix_spawnattr_destroy(&attr);
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    if (pid_fd >= 0) ::close(pid_fd);
    if (input_fd >= 0) ::close(input_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return Errorf("exec: %q: %s", path, Errno(errno == 0 ? ENOENT : errno));
  }
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? env : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would run whatever the working directory holds under that
    // name: a root daemon must never take a program from wherever it happens to stand.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Errorf("exec: %q: executable file not found in $PATH", std::string(name));
}

RunResult Run(const std::string& command, const std::vector<std::string>& args,
              std::chrono::nanoseconds deadline) {
  return Run(command, args, RunOptions{.deadline = deadline, .input = {}, .stop = {}});
}

namespace {

// The input as a file of its own rather than a pipe: the child reads it at its pace while this
// side only waits, so a large batch can never fill a pipe that nobody empties.
Result<int> InputFile(const std::string& input) {
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return Errorf("memfd_create: %s", Errno(errno));
  std::string_view left = input;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Errorf("write input: %s", Errno(err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("seek input: %s", Errno(err));
  }
  return fd;
}

Error Stopped() { return Error("stopped", ECANCELED); }

}  // namespace

RunResult Run(const std::string& command, const std::vector<std::string>& args,
              const RunOptions& options) {
  const std::chrono::nanoseconds deadline = options.deadline;
  RunResult result;
  if (options.stop.stop_requested()) {
    result.status = std::unexpected(Stopped());
    return result;
  }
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
    result.status = Errorf("pipe: %s", Errno(errno));
    return result;
  }
  res.read_fd = fds[0];
  res.write_fd = fds[1];

  if (options.input) {
    auto input = InputFile(*options.input);
    if (!input) {
      result.status = std::unexpected(input.error());
      return result;
    }
    res.input_fd = *input;
  }
  if (options.stop.stop_possible()) {
    res.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (res.stop_fd < 0) {
      result.status = Errorf("eventfd: %s", Errno(errno));
      return result;
    }
  }

  posix_spawn_file_actions_init(&res.actions);
  res.has_actions = true;
  if (res.input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&res.actions, res.input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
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
  if (res.input_fd >= 0) {
    ::close(res.input_fd);
    res.input_fd = -1;
  }
  if (rc != 0) {
    result.status = Errorf("fork/exec %s: %s", *path, Errno(rc));
    return result;
  }

  // The child's end, not the end of its output, is what the deadline waits for: a child may
  // close its output early and go on running, and a child that ended may have left a background
  // process holding the pipe. A pidfd reports the end without a signal handler.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  res.pid_fd = pidfd;
  bool output_open = true;
  bool exited = false;
  bool killed_at_deadline = false;
  bool stopped = false;
  // Wakes the wait below from whichever thread stops the token; a stop that came before this
  // point is seen by the callback at once.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (res.stop_fd >= 0) {
    on_stop.emplace(options.stop, std::function<void()>([fd = res.stop_fd] {
                      const std::uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }
  std::array<char, 4096> buf;
  // Reads what the pipe holds now; false once it is at its end or broken.
  auto read_available = [&]() {
    for (;;) {
      const ssize_t got = ::read(res.read_fd, buf.data(), buf.size());
      if (got > 0) {
        result.output.append(buf.data(), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < buf.size()) return true;
        continue;
      }
      if (got < 0 && (errno == EINTR)) continue;
      return got < 0 && errno == EAGAIN;
    }
  };
  // Non-blocking, so that a read after a short poll never waits for a writer.
  ::fcntl(res.read_fd, F_SETFL, ::fcntl(res.read_fd, F_GETFL) | O_NONBLOCK);

  while (!exited) {
    const auto left = deadline - (Clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) {
      ::kill(-pid, SIGKILL);
      killed_at_deadline = true;
      break;
    }
    int timeout_ms = static_cast<int>(std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, INT32_MAX));
    if (options.stop.stop_requested()) {
      ::kill(-pid, SIGKILL);
      stopped = true;
      break;
    }
    std::array<pollfd, 3> watched{};
    nfds_t n = 0;
    if (res.stop_fd >= 0) watched[n++] = pollfd{res.stop_fd, POLLIN, 0};
    const nfds_t output_at = n;
    if (output_open) watched[n++] = pollfd{res.read_fd, POLLIN, 0};
    if (pidfd >= 0) {
      watched[n++] = pollfd{pidfd, POLLIN, 0};
    } else if (!output_open) {
      // Without pidfds (kernels before 5.3) the end is polled for.
      timeout_ms = std::min(timeout_ms, 10);
    }
    const int ready = ::poll(watched.data(), n, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (output_open && (watched[output_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      output_open = read_available();
    }
    if (pidfd >= 0) {
      exited = (watched[n - 1].revents & POLLIN) != 0;
    } else {
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }
  }
  // What the child wrote before it ended is in the pipe; a descendant still writing there is
  // not waited for.
  if (exited && output_open) read_available();

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      result.status = Errorf("wait: %s", Errno(errno));
      return result;
    }
  }
  on_stop.reset();
  if (stopped) {
    result.status = std::unexpected(Stopped());
  } else if (killed_at_deadline) {
    result.status = Fail("signal: killed");
  } else if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) != 0) result.status = Errorf("exit status %d", WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    result.status = Fail(SignalText(WTERMSIG(wstatus)));
  }
  return result;
}

}  // namespace zorlin::util
