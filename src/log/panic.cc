#include "log/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "log/internal.h"
#include "log/log.h"

namespace zorlin::log {

namespace {

using namespace std::chrono_literals;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 64;
// Reporting a fault runs code that is not async-signal-safe; if it hangs on a lock the faulting
// thread held, the alarm's default action still ends the process.
constexpr unsigned kReportDeadlineSeconds = 10;
constexpr auto kCloseLockTimeout = 2s;

std::atomic<bool> g_panicking{false};
thread_local bool t_reporting = false;

struct AltStack {
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  stack_t previous{};

  ~AltStack() {
    if (mapping == nullptr) return;
    // Hand back the stack that was there before (a sanitizer's own, say) before unmapping ours.
    ::sigaltstack(&previous, nullptr);
    ::munmap(mapping, mapping_size);
  }
};

thread_local AltStack t_alt_stack;

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
  }
  return "unknown signal";
}

std::uintptr_t FaultPC(const void* uctx) {
  if (uctx == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

std::string SignalText(int sig, const siginfo_t* info, std::uintptr_t pc) {
  std::string text = fmt::format("signal {}", SignalName(sig));
  if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
    text += fmt::format(" code={:#x} addr={}", info->si_code, fmt::ptr(info->si_addr));
    if (pc != 0) text += fmt::format(" pc={:#x}", pc);
  }
  return text;
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : symbol;
}

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]"; the symbol is mangled or absent.
std::string FormatFrame(int index, void* address, const char* raw) {
  std::string_view line = raw != nullptr ? raw : "";
  std::string module(line), function = "??", offset;
  if (const auto open = line.find('('); open != std::string_view::npos) {
    module = std::string(line.substr(0, open));
    const auto close = line.find(')', open);
    std::string_view inside = line.substr(open + 1, close == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : close - open - 1);
    const auto plus = inside.rfind('+');
    const std::string symbol(inside.substr(0, plus));
    if (plus != std::string_view::npos) offset = std::string(inside.substr(plus));
    if (!symbol.empty()) function = Demangle(symbol);
  } else if (const auto bracket = line.find(" ["); bracket != std::string_view::npos) {
    module = std::string(line.substr(0, bracket));
  }
  return fmt::format("#{} {} {}{} ({})", index, fmt::ptr(address), function, offset, module);
}

std::string Symbolize(void* const* frames, int count) {
  std::string out = fmt::format("thread {} [running]:", static_cast<long>(::syscall(SYS_gettid)));
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      count > 0 ? ::backtrace_symbols(frames, count) : nullptr, &std::free);
  for (int i = 0; i < count; ++i) {
    out += '\n';
    out += FormatFrame(i, frames[i], symbols ? symbols.get()[i] : nullptr);
  }
  return out;
}

// Whether this thread should report; false sends the caller straight to the default action.
bool BeginReport() {
  if (t_reporting) return false;
  t_reporting = true;
  if (g_panicking.exchange(true)) {
    // Another thread is reporting and will end the process; keep this one from going on.
    for (;;) ::pause();
  }
  ::alarm(kReportDeadlineSeconds);
  return true;
}

void Report(std::string_view fault, const std::string& trace) {
  Error("panic detected: %v: stack trace: %s", fault, trace);
  internal::CloseForCrash(kCloseLockTimeout);
}

void RestoreDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void OnFatalSignal(int sig, siginfo_t* info, void* uctx) {
  const int saved_errno = errno;
  if (BeginReport()) {
    const std::uintptr_t pc = FaultPC(uctx);
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Start the trace at the faulting instruction rather than in this handler.
    int first = 0;
    for (int i = 0; i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
        first = i;
        break;
      }
    }
    Report(SignalText(sig, info, pc), Symbolize(frames + first, count - first));
  }
  // The signal is blocked while this handler runs; on return it is delivered again, and a real
  // fault's instruction faults again, both now with the default action.
  RestoreDefault(sig);
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void OnTerminate() {
  std::string fault = "terminate called without an active exception";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      fault = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      fault = "uncaught exception: " + (type != nullptr ? Demangle(type->name()) : "unknown");
    }
  }
  PanicCrash(fault);
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  const int first = std::min(count, skip + 1);
  return Symbolize(frames + first, count - first);
}

void EnsureAltStack() {
  AltStack& alt = t_alt_stack;
  if (alt.mapping != nullptr) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t usable = std::max<std::size_t>(kAltStackSize, SIGSTKSZ);
  const std::size_t size = usable + page;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A guard page below, so that overflowing the signal stack faults instead of corrupting.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  if (::sigaltstack(&stack, &alt.previous) != 0) {
    ::munmap(mapping, size);
    return;
  }
  alt.mapping = mapping;
  alt.mapping_size = size;
}

void InstallCrashHandlers() {
  EnsureAltStack();
  // The first backtrace loads the unwinder, which a signal handler cannot afford to do.
  void* warm[2];
  (void)::backtrace(warm, 2);

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second fault while reporting is then fatal at once instead of re-entering the report.
  for (const int sig : kFaultSignals) sigaddset(&sa.sa_mask, sig);
  for (const int sig : kFaultSignals) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

void PanicCrash(std::string_view fault) {
  if (BeginReport()) Report(fault, StackTrace(1));
  RestoreDefault(SIGABRT);
  sigset_t abrt;
  sigemptyset(&abrt);
  sigaddset(&abrt, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
  ::raise(SIGABRT);
  std::_Exit(128 + SIGABRT);
}

void RunGuarded(const std::function<void()>& body) {
  EnsureAltStack();
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    PanicCrash(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    PanicCrash("uncaught exception: " + (type != nullptr ? Demangle(type->name()) : "unknown"));
  }
}

std::thread Go(std::function<void()> body) {
  return std::thread([body = std::move(body)] { RunGuarded(body); });
}

}  // namespace zorlin::log
