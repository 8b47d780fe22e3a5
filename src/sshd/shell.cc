/*
 * Builds and runs the example account's login shell on a pseudo-terminal. DefaultEnv and appendEnv
 * assemble the session environment; EnvAccepted screens the names a client sends. OpenPty yields a
 * master and the path of its terminal side. StartShell spawns the `su -` command from
 * BuildShellCommand on that terminal, and SetWinsize applies sizes that parseDims reads from
 * client payloads. A Shell's pid and pidfd are its only state: HangUp signals through the pid, and
 * ReapShell waits, kills if needed, then resets both to -1, so a second reap returns at once.
 */
#include "sshd/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::sshd {

std::vector<std::string> DefaultEnv() {
  return {"LOGNAME=zorlin-example-user", "USER=zorlin-example-user",
          "HOME=/home/zorlin-example-user", "SHELL=/bin/rbash", "TERM=xterm-256color"};
}

void appendEnv(std::vector<std::string>& env, const std::string& entry) {
  // The key keeps its '=' so that "TERM=x" cannot replace "TERMINFO=y". An entry without '=' uses
  // the whole entry as its name: "X" gives the key "X=".
  const std::string key = entry.substr(0, entry.find('=')) + "=";
  for (auto& e : env) {
    if (e.starts_with(key)) {
      e = entry;
      return;
    }
  }
  // No entry has that name, so the new one goes after all existing entries and DefaultEnv's five
  // keep their places.
  env.push_back(entry);
}

bool EnvAccepted(std::string_view name) {
  // The size check rejects a bare "LC_". "LC_ALL" and "LC_CTYPE" pass; "LANGUAGE" and "LD_PRELOAD"
  // do not.
  return name == "TERM" || name == "LANG" || (name.starts_with("LC_") && name.size() > 3);
}

bool parseDims(std::string_view payload, std::uint32_t& width, std::uint32_t& height) {
  // Bytes past the first eight are ignored. A shorter payload leaves width and height untouched
  // and returns false.
  if (payload.size() < 8) return false;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian: the bytes 00 00 00 50 give 80.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(payload[at + i]);
    return v;
  };
  width = u32(0);
  height = u32(4);
  return true;
}

void SetWinsize(int master, std::uint32_t width, std::uint32_t height) {
  struct winsize ws {};
  // Values above 65535 wrap rather than clamp: a height of 65616 becomes 80 rows.
  ws.ws_row = static_cast<unsigned short>(height & 0xffff);
  ws.ws_col = static_cast<unsigned short>(width & 0xffff);
  (void)::ioctl(master, TIOCSWINSZ, &ws);
}

std::string MessageText(const ShellCommand& c, bool plus) {
  (void)plus;
  // The environment holds what clients sent (a terminal name, a locale).
  std::vector<util::OutsideText> env;
  env.reserve(c.env.size());
  // Only the environment is wrapped, because path, args and dir come from the daemon:
  // BuildShellCommand fixes the args and the directory.
  for (const auto& e : c.env) env.push_back(util::Outside(e, 64));
  return util::Sprintf("{Path:%s Args:%v Env:%v Dir:%s Stdin:pty Stdout:pty Stderr:pty}", c.path,
                       c.args, env, c.dir);
}

ShellCommand BuildShellCommand(const std::string& su_path, const std::vector<std::string>& env) {
  // argv[0] is "su", and "-" asks su for a login shell. env is passed unchanged, so the caller
  // must already have screened it with EnvAccepted.
  return ShellCommand{su_path, {"su", "-", kShellUser}, env, kShellHome};
}

util::Result<PtyPair> OpenPty() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) return util::Errorf("open /dev/ptmx: %s", std::strerror(errno));
  char name[128];
  // The terminal side must be granted and unlocked before the child can open it by path.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(master);
    return util::Errorf("unlock pty: %s", std::strerror(err));
  }
  return PtyPair{master, name};
}

util::Result<Shell> StartShell(const ShellCommand& cmd, const std::string& slave_path) {
  std::vector<char*> argv;
  // The const_cast only fits posix_spawn's char* array type. The strings belong to cmd, which
  // outlives the call.
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&fa);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  // Opened after setsid and without O_NOCTTY, the terminal becomes the new session's
  // controlling terminal.
  ::posix_spawn_file_actions_addopen(&fa, 0, slave_path.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&fa, 0, 1);
  ::posix_spawn_file_actions_adddup2(&fa, 0, 2);
  ::posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::Errorf("fork/exec %s: %s", cmd.path, std::strerror(rc));
  Shell shell;
  shell.pid = pid;
  // The pidfd is -1 when pidfd_open fails. ReapShell then skips the wait and kills at once.
  shell.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return shell;
}

util::Status ReapShell(Shell& shell, std::chrono::milliseconds patience) {
  // A shell never started or already reaped (pid -1) succeeds with no wait.
  if (shell.pid <= 0) return {};
  bool ended = false;
  if (shell.pidfd >= 0) {
    struct pollfd p {shell.pidfd, POLLIN, 0};
    int rc;
    do {
      // A signal that interrupts the poll restarts it with the full patience.
      rc = ::poll(&p, 1, static_cast<int>(patience.count()));
    } while (rc < 0 && errno == EINTR);
    ended = rc > 0;
  }
  // setsid made the shell's pid its process group id, so -pid reaches every process in that group.
  // The second kill targets the shell's own pid.
  if (!ended) {
    ::kill(-shell.pid, SIGKILL);
    ::kill(shell.pid, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    // This wait has no limit; it collects the child so that no zombie remains.
    r = ::waitpid(shell.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (shell.pidfd >= 0) ::close(shell.pidfd);
  shell.pidfd = -1;
  shell.pid = -1;
  if (r < 0) return util::Errorf("wait: %s", std::strerror(errno));
  // An exit status of 0 is success; exit 1 gives "exit status 1".
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return util::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // Lowering the first letter turns strsignal's "Hangup" into "signal: hangup".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return util::Errorf("signal: %s", name);
  }
  return {};
}

void HangUp(const Shell& shell) {
  // The guard matters: with pid -1, -pid would be 1, and kill would signal process 1.
  if (shell.pid > 0) ::kill(-shell.pid, SIGHUP);
}

}  // namespace zorlin::sshd
