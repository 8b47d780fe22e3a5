#pragma once

// The example account's login shell on a pseudo-terminal, started through `su` by the daemon
// (root), and the session environment it receives.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::sshd {

inline constexpr const char* kShellUser = "zorlin-example-user";
inline constexpr const char* kShellHome = "/home/zorlin-example-user";

// The five entries every session starts from.
std::vector<std::string> DefaultEnv();

// Replaces the first entry with the same name as `entry` ("NAME=value"), or appends it.
void appendEnv(std::vector<std::string>& env, const std::string& entry);

// Whether a client may set `name`. The shell is started by `su` running as root with the
// session's environment, so only the terminal type and the locale are taken from a client
// (LD_PRELOAD and the like would run the client's code as root).
bool EnvAccepted(std::string_view name);

// Width and height of a size payload: big-endian 32-bit numbers in bytes 0-3 and 4-7.
bool parseDims(std::string_view payload, std::uint32_t& width, std::uint32_t& height);

// Sets the terminal's size on the master: rows = height, columns = width, each cut to 16 bits,
// no pixel sizes. The result is ignored, as a size the terminal refuses changes nothing.
void SetWinsize(int master, std::uint32_t width, std::uint32_t height);

struct ShellCommand {
  std::string path;  // absolute path of `su`
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
};

// "{Path:/usr/bin/su Args:[su - zorlin-example-user] Env:[...] Dir:/home/... Stdin:pty ...}"
std::string MessageText(const ShellCommand& c, bool plus);

ShellCommand BuildShellCommand(const std::string& su_path, const std::vector<std::string>& env);

struct PtyPair {
  int master = -1;
  std::string slave_path;
};

// A new pseudo-terminal master (close-on-exec) and the path of its terminal side.
util::Result<PtyPair> OpenPty();

struct Shell {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the process has ended
};

// Starts `cmd` in a new session whose controlling terminal is `slave_path`, as its standard
// input, output and error, with an empty signal mask, default dispositions and no other
// descriptor.
util::Result<Shell> StartShell(const ShellCommand& cmd, const std::string& slave_path);

// Waits for the shell to end, at most `patience`; then kills its process group and waits for
// good. The error is the shell's own failure ("exit status 1", "signal: hangup").
util::Status ReapShell(Shell& shell, std::chrono::milliseconds patience);

// Hangs the shell up as a terminal line drop would: SIGHUP to its process group.
void HangUp(const Shell& shell);

}  // namespace zorlin::sshd
