// Runs the userspace WireGuard device alone, for end-to-end tests and benchmarks against other
// implementations: wg-native-device NAME SOCKET_DIR LOG_DIR. Prints the interface's name once
// the control socket answers and runs until SIGTERM or SIGINT.
//
// ZORLIN_WG_TIME_SCALE=F (0 < F <= 1), a test hook, runs the protocol's timers F times their
// length, so that a test sees a rekey in seconds rather than minutes.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "wg/native_device.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME SOCKET_DIR LOG_DIR\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zorlin::wg::NativeDeviceOptions options;
  options.socketDir = argv[2];
  options.logDir = argv[3];
  if (const char* scale = std::getenv("ZORLIN_WG_TIME_SCALE"); scale != nullptr) {
    char* end = nullptr;
    const double factor = std::strtod(scale, &end);
    if (end == scale || *end != '\0' || !(factor > 0 && factor <= 1)) {
      std::fprintf(stderr, "ZORLIN_WG_TIME_SCALE must be a number in (0, 1], not %s\n", scale);
      return 2;
    }
    options.device.timing = zorlin::wg::ScaledTiming(factor);
  }
  auto device = zorlin::wg::NativeDevice::Create(argv[1], options);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*device)->Name().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  (*device)->Close();
  return 0;
}
