#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "connector/main.h"
#include "log/panic.h"

// Runs before any library starts a thread of its own, so that every thread inherits the blocked
// shutdown signals (they are taken with sigwait) and the fault handlers are in place.
__attribute__((constructor(101))) static void EarlyProcessSetup() {
  // A shell that started us with these ignored would make the kernel discard them even while
  // blocked, and sigwait would never see a shutdown request.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  // A console or socket whose reader has gone must fail the write, not end the daemon with its
  // set-up left on the host.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hangup must not kill the daemon and leave its set-up behind: it asks for a poll instead.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  zorlin::log::InstallCrashHandlers();
}

int main(int argc, char** argv) {
  const int code = zorlin::connector::Main(argc, argv);
  // The periodic tasks are never joined; ending here skips static destructors they could race.
  std::fflush(nullptr);
  std::_Exit(code);
}
