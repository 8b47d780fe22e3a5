#pragma once

// The userspace WireGuard device for hosts without the kernel module: the WireGuard library's
// device over a TUN device, its log file and its served control socket, made for the provider by
// lockedCreateUSWG.
//
//   ProviderOptions options;
//   options.createUSWG = MakeUSWGCreator();   // the provider calls it with its main lock held
//
// The device and the listener handed to the provider are USWGDevice and USWGListener: closing
// either twice is harmless.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tunnel/provider.h"
#include "util/error.h"

namespace zorlin::tunnel {

// The MTU of the interface, the same text that kernel mode gives `ip`.
inline constexpr std::string_view kUSWGMTU = "1380";
inline constexpr std::string_view kUSWGLogDir = "/var/log/zorlin";

// A TUN device that no WireGuard device has taken over yet; it goes away with this object.
class USWGTun {
public:
  // Fails with the library's error text.
  static util::Result<USWGTun> Create(const std::string& name, int mtu);

  USWGTun(USWGTun&& other) noexcept;
  USWGTun& operator=(USWGTun&& other) noexcept;
  USWGTun(const USWGTun&) = delete;
  USWGTun& operator=(const USWGTun&) = delete;
  ~USWGTun();

  // The name the kernel gave the device, which may differ from the one asked for.
  util::Result<std::string> Name() const;

  // For the device that takes the TUN device over: the binding's handle, no longer owned here.
  std::int64_t Release() noexcept;

private:
  explicit USWGTun(std::int64_t handle) : handle_(handle) {}
  std::int64_t handle_ = 0;
};

struct USWGOptions {
  std::filesystem::path socketDir = std::string(kDefaultSocketDir);
  // Not created here: a missing directory is the log-file failure.
  std::filesystem::path logDir = std::string(kUSWGLogDir);
  // After each failed TUN creation, the fifth included.
  std::chrono::milliseconds retryWait{5000};
  // Null: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Null: USWGTun::Create. Tests make it fail.
  std::function<util::Result<USWGTun>(const std::string& name, int mtu)> createTun;
};

// Five tries to create the TUN device, each failure logged and followed by the retry wait; the
// last failure when all five fail.
util::Result<USWGTun> createUSWGTun(const std::string& name, const USWGOptions& options = {});

// Makes the TUN device, the device over it with its log file "<logDir>/<actual name>.log", and
// the control socket "<socketDir>/<actual name>.sock" with its accept task, setting the provider
// fields as it goes. Logs each failure with the provider's fixed text. The caller holds the
// provider's main lock exclusively; the retry waits happen under it.
util::Status lockedCreateUSWG(const std::string& name, USWGFields& fields,
                              const USWGOptions& options = {});

USWGCreator MakeUSWGCreator(USWGOptions options = {});

}  // namespace zorlin::tunnel
