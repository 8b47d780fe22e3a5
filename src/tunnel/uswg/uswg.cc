#include "tunnel/uswg/uswg.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libuswg_go.h"
#include "log/log.h"
#include "log/panic.h"

namespace zorlin::tunnel {

namespace {

// Takes ownership of a text the binding allocated with malloc.
std::string TakeText(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

util::Error TakeError(char* text) { return util::Error(TakeText(text)); }

// The device's log file. Lines read "INFO: 2026/12/16 09:10:11 uapi.go:377: message".
class DeviceLog {
public:
  explicit DeviceLog(int fd) : fd_(fd) {}
  DeviceLog(const DeviceLog&) = delete;
  DeviceLog& operator=(const DeviceLog&) = delete;
  ~DeviceLog() { ::close(fd_); }

  static util::Result<std::unique_ptr<DeviceLog>> Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return util::Fail(fmt::format("open {}: {}", path.string(), std::generic_category().message(errno)));
    }
    return std::make_unique<DeviceLog>(fd);
  }

  // Called from the library's threads.
  static void Line(std::uintptr_t ctx, int level, const char* file, int line, const char* msg) {
    reinterpret_cast<DeviceLog*>(ctx)->Write(level, file, line, msg);
  }

private:
  void Write(int level, std::string_view file, int line, std::string_view msg) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::string text = fmt::format("{}: {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}",
                                   level == 2 ? "ERROR" : "INFO", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, line, msg);
    if (text.empty() || text.back() != '\n') text += '\n';
    // One write per line: with O_APPEND, lines from concurrent threads never interleave. A lost
    // device log line is not worth failing anything for.
    (void)!::write(fd_, text.data(), text.size());
  }

  const int fd_;
};

// Closing ends the device and its TUN link; closing again does nothing.
class GoUSWGDevice {
public:
  GoUSWGDevice(std::int64_t handle, std::unique_ptr<DeviceLog> log)
      : handle_(handle), log_(std::move(log)) {}
  GoUSWGDevice(const GoUSWGDevice&) = delete;
  GoUSWGDevice& operator=(const GoUSWGDevice&) = delete;
  ~GoUSWGDevice() { Close(); }

  void Close() {
    std::lock_guard lock(mu_);
    if (handle_ == 0) return;
    // Returns once the library has stopped calling the log callback, so the file can go.
    uswgCloseDevice(handle_);
    handle_ = 0;
    log_.reset();
  }

private:
  std::mutex mu_;
  std::int64_t handle_;
  std::unique_ptr<DeviceLog> log_;
};

// The accept task: it holds only the binding's handles and the closing flag, never this object,
// so the provider may drop the listener whenever it likes.
void AcceptTask(std::int64_t listener, std::int64_t device,
                std::shared_ptr<const std::atomic<bool>> closing) {
  for (;;) {
    char* err = nullptr;
    int err_no = 0;
    const std::int64_t conn = uswgAccept(listener, &err, &err_no);
    if (conn != 0) {
      log::Go([device, conn] { uswgServeConn(device, conn); }).detach();
      continue;
    }
    const util::Error failure = TakeError(err);
    if (err_no == EINTR) continue;
    // A close the provider asked for is the normal end, not something to warn about.
    if (!closing->load()) {
      log::Warn("userspace wireguard device API interface closed, error while accepting "
                "connection, err: %+v",
                failure);
    }
    // The library's listener keeps one pending error: a further accept could wait for ever.
    uswgCloseListener(listener);
    return;
  }
}

// The listener on the device's control socket. Closing removes the socket file and ends the
// accept task; closing again fails harmlessly.
class GoUSWGListener {
public:
  GoUSWGListener(std::int64_t handle, std::int64_t device) : handle_(handle) {
    task_ = log::Go([handle, device, closing = closing_] { AcceptTask(handle, device, closing); });
  }
  GoUSWGListener(const GoUSWGListener&) = delete;
  GoUSWGListener& operator=(const GoUSWGListener&) = delete;
  ~GoUSWGListener() { (void)Close(); }

  util::Status Close() {
    std::lock_guard lock(mu_);
    if (closed_) return util::Fail("use of closed network connection");
    closed_ = true;
    closing_->store(true);
    // Harmless when the accept task closed it already after the socket file went away.
    uswgCloseListener(handle_);
    // Accept fails at once on a closed listener, so the task ends.
    if (task_.joinable()) task_.join();
    return {};
  }

private:
  std::mutex mu_;
  const std::int64_t handle_;
  bool closed_ = false;
  const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::thread task_;
};

// The control socket file before a listener owns it. Its socket file has no server until then,
// so a failed creation removes it rather than leave a stale file that breaks the device list.
class UAPIFile {
public:
  UAPIFile(std::int64_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  UAPIFile(const UAPIFile&) = delete;
  UAPIFile& operator=(const UAPIFile&) = delete;
  ~UAPIFile() {
    if (handle_ == 0) return;
    uswgCloseUAPIFile(handle_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::int64_t handle() const { return handle_; }
  void Released() { handle_ = 0; }

private:
  std::int64_t handle_;
  std::filesystem::path path_;
};

}  // namespace

util::Result<USWGTun> USWGTun::Create(const std::string& name, int mtu) {
  char* err = nullptr;
  const std::int64_t handle = uswgCreateTun(const_cast<char*>(name.c_str()), mtu, &err);
  if (handle == 0) return std::unexpected(TakeError(err));
  return USWGTun(handle);
}

USWGTun::USWGTun(USWGTun&& other) noexcept : handle_(other.Release()) {}

USWGTun& USWGTun::operator=(USWGTun&& other) noexcept {
  if (this != &other) {
    if (handle_ != 0) uswgCloseTun(handle_);
    handle_ = other.Release();
  }
  return *this;
}

USWGTun::~USWGTun() {
  if (handle_ != 0) uswgCloseTun(handle_);
}

util::Result<std::string> USWGTun::Name() const {
  char* name = nullptr;
  char* err = nullptr;
  if (uswgTunName(handle_, &name, &err) != 0) return std::unexpected(TakeError(err));
  return TakeText(name);
}

std::int64_t USWGTun::Release() noexcept { return std::exchange(handle_, 0); }

util::Result<USWGTun> createUSWGTun(const std::string& name, int mtu, const USWGOptions& options) {
  util::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto tun = options.createTun ? options.createTun(name, mtu) : USWGTun::Create(name, mtu);
    if (tun) return tun;
    last = tun.error();
    log::Error("attempt to create userspace tunnel interface failed, sleep for 5 secs: device name "
               "%s, err %+v",
               name, last);
    if (options.sleep) {
      options.sleep(options.retryWait);
    } else {
      std::this_thread::sleep_for(options.retryWait);
    }
  }
  return std::unexpected(last);
}

namespace {

class UserspaceBackend final : public DeviceBackend {
public:
  UserspaceBackend(BackendHost host, USWGOptions options)
      : host_(std::move(host)), options_(std::move(options)) {}

  bool Userspace() const override { return true; }
  util::Status Create(const DeviceRequest& request, std::string& actual_name) override;
  util::Status Delete(const std::string& name) override {
    return host_.runIp({"link", "del", name}).status;
  }
  util::Result<std::vector<std::string>> List() override { return host_.listDevices(); }
  bool HoldsDevice() const override { return device_ != nullptr; }
  Closed Close() override;

private:
  // A new device or listener replaces the one held, which its destructor ends.
  void Hold(std::unique_ptr<GoUSWGListener> api, std::unique_ptr<GoUSWGDevice> device) {
    api_ = std::move(api);
    device_ = std::move(device);
    closed_ = false;
  }

  const BackendHost host_;
  const USWGOptions options_;
  std::unique_ptr<GoUSWGListener> api_;
  std::unique_ptr<GoUSWGDevice> device_;
  // Whether Close has ended the device held now.
  bool closed_ = false;
};

util::Status UserspaceBackend::Create(const DeviceRequest& request, std::string& actual_name) {
  auto tun = createUSWGTun(request.name, request.mtu, options_);
  if (!tun) {
    log::Error("userspace tunnel interface creation failed");
    return std::unexpected(tun.error());
  }

  auto actual = tun->Name();
  if (!actual) {
    log::Error("failed to get userspace tunnel interface actual name, device:%s, err %+v",
               request.name, actual.error());
    return std::unexpected(actual.error());
  }
  actual_name = *actual;

  const std::string dir = request.socketDir.string();
  char* err = nullptr;
  const std::int64_t file_handle =
      uswgOpenUAPI(const_cast<char*>(dir.c_str()), const_cast<char*>(actual->c_str()), &err);
  if (file_handle == 0) {
    log::Error("userspace tunnel API interface open failed");
    return std::unexpected(TakeError(err));
  }
  UAPIFile file(file_handle, request.socketDir / (*actual + ".sock"));

  auto device_log = DeviceLog::Open(request.logDir / (*actual + ".log"));
  if (!device_log) {
    log::Error("userspace tunnel interface log file open failed");
    return std::unexpected(device_log.error());
  }

  DeviceLog* const sink = device_log->get();
  const std::int64_t device_handle =
      uswgCreateDevice(tun->Release(), &DeviceLog::Line, reinterpret_cast<std::uintptr_t>(sink), &err);
  if (device_handle == 0) {
    // Only an unknown TUN handle gets here, which Release above rules out.
    return std::unexpected(TakeError(err));
  }
  auto device = std::make_unique<GoUSWGDevice>(device_handle, std::move(*device_log));

  const std::int64_t listener_handle = uswgListenUAPI(
      const_cast<char*>(dir.c_str()), const_cast<char*>(actual->c_str()), file.handle(), &err);
  if (listener_handle == 0) {
    const util::Error failure = TakeError(err);
    api_.reset();
    log::Error("userspace tunnel interface API listen interface creation failed");
    Hold(nullptr, nullptr);
    device->Close();
    log::Error("closing userspace wireguard device, err: %s", failure);
    return std::unexpected(failure);
  }
  file.Released();

  Hold(std::make_unique<GoUSWGListener>(listener_handle, device_handle), std::move(device));
  return {};
}

DeviceBackend::Closed UserspaceBackend::Close() {
  if (!device_) return Closed::kNothingHeld;
  // The teardown closes the device and the exit step closes once more: the second call has
  // nothing left to do or to tell.
  if (closed_) return Closed::kAlreadyClosed;
  // The listener may be closed already (its socket file deleted); the device must be closed
  // regardless.
  if (api_) (void)api_->Close();
  device_->Close();
  closed_ = true;
  log::Info("closed userspace wireguard API interface and device");
  return Closed::kDevice;
}

}  // namespace

std::unique_ptr<DeviceBackend> NewUserspaceBackend(BackendHost host, USWGOptions options) {
  return std::make_unique<UserspaceBackend>(std::move(host), std::move(options));
}

BackendFactory UserspaceBackendFactory(USWGOptions options) {
  return [options = std::move(options)](BackendHost host) {
    return NewUserspaceBackend(std::move(host), options);
  };
}

}  // namespace zorlin::tunnel
