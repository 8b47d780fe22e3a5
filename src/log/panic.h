#pragma once

// The crash guard: a fatal fault in any thread is logged at EROR as
//   panic detected: <fault>: stack trace: <frames>
// then logging is closed so the record reaches the file, and the process ends with the same
// fault (a fatal signal, or SIGABRT for an exception), as it would have without the guard.
//
//   int main() { log::InstallCrashHandlers(); ... }
//   std::thread t = log::Go([] { pollConfigTask(cfg); });

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zorlin::log {

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and the terminate
// handler that reports an uncaught exception. Call early in main, before other threads start.
void InstallCrashHandlers();

// Gives the calling thread an alternate signal stack, so that a stack overflow can still be
// reported. Idempotent; Go and RunGuarded call it for their threads.
void EnsureAltStack();

// Reports `fault` with the calling thread's stack, closes logging and aborts. A second fault
// while one is being reported goes straight to the default action.
[[noreturn]] void PanicCrash(std::string_view fault);

// Runs the body of a long-running task; an exception escaping it is reported through
// PanicCrash as "uncaught exception: <what>".
void RunGuarded(const std::function<void()>& body);

// Starts a thread that runs `body` under RunGuarded.
std::thread Go(std::function<void()> body);

// The calling thread's stack, one demangled frame a line, leaving out the `skip` innermost
// frames besides this function's own.
std::string StackTrace(int skip = 0);

}  // namespace zorlin::log
