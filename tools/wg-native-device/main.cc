// Runs the userspace WireGuard device alone, for end-to-end tests and benchmarks against other
// implementations: wg-native-device NAME SOCKET_DIR LOG_DIR. Prints the interface's name once
// the control socket answers and runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>

#include "tunnel/wg/native_device.h"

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

  zorlin::tunnel::wg::NativeDeviceOptions options;
  options.socketDir = argv[2];
  options.logDir = argv[3];
  auto device = zorlin::tunnel::wg::NativeDevice::Create(argv[1], options);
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
