#pragma once

// The userspace WireGuard device put together: the TUN interface, the UDP socket, the control
// socket "<socket dir>/<name>.sock" and the log file "<log dir>/<name>.log" around the state
// machine of device.h. Three threads move traffic and time: one reads the TUN interface and
// sends, one receives datagrams and writes the TUN interface, one runs the timers; the crypto
// of each batch is spread over a worker pool, and Finish runs in read order, so a peer's
// packets keep their order. Handshake messages the receiving thread admits are answered by
// handshake threads of their own (one per core but one, at a lower priority), so their
// Diffie-Hellman work holds up neither the receiving thread nor the device's lock. A fourth thread serves the control socket (this process's own
// control client is answered on its calling thread, without the socket), a fifth follows the
// interface's link state: the UDP socket is open only while the link is up, and taking the link
// down ends every session (the configuration stays).
//
//   auto device = NativeDevice::Create("wg0", {});
//   ...                   // configured through the control socket, as `wg` does it
//   (*device)->Close();   // stops every thread and removes the socket file

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "wg/device.h"
#include "wg/device_log.h"
#include "wg/link_watch.h"
#include "wg/tun.h"
#include "wg/uapi.h"
#include "wg/udp.h"
#include "wg/workers.h"

namespace zorlin::wg {

struct NativeDeviceOptions {
  std::filesystem::path socketDir = "/var/run/wireguard";
  std::filesystem::path logDir = "/var/log/zorlin";
  int mtu = 1380;
  // Packets read or received at once.
  std::size_t batch = 64;
  TunOptions tun;
  UdpOptions udp;
  DeviceClock clock;
  DeviceOptions device;
  // Called when the control socket stops serving without Close (its file deleted, the socket
  // failed), from the control socket's thread; null: the device log says why.
  std::function<void(const util::Error&)> controlSocketEnded;
};

class NativeDevice final : private UapiHandler {
public:
  // The parts Create makes after the TUN interface, in this order: which one failed.
  enum class Step { kControlSocket, kLogFile, kLinkWatch };

  static util::Result<std::unique_ptr<NativeDevice>> Create(const std::string& name,
                                                            NativeDeviceOptions options = {});
  // Over a TUN interface made already, for callers that retry its creation themselves. A
  // failure sets `failed`, when given, to its step.
  static util::Result<std::unique_ptr<NativeDevice>> Create(std::unique_ptr<Tun> tun,
                                                            NativeDeviceOptions options = {},
                                                            Step* failed = nullptr);
  ~NativeDevice() override;
  NativeDevice(const NativeDevice&) = delete;
  NativeDevice& operator=(const NativeDevice&) = delete;

  // The name the kernel gave the interface.
  const std::string& Name() const noexcept { return name_; }
  // Stops every thread, closes the UDP socket and removes the control socket and the TUN
  // interface, so a new device of the same name can be made at once; harmless twice.
  void Close();

private:
  class Output;

  // The parts that can fail are added by Create, one step at a time.
  NativeDevice(NativeDeviceOptions options, std::unique_ptr<Tun> tun);

  conf::Device Get() override;
  int Set(const UapiSet& set, std::string& error) override;

  void TunLoop();
  void UdpLoop();
  void TimerLoop();
  void HandshakeLoop();
  void Serve();
  void LinkLoop();
  void Up();
  void Down();
  // Null while the link is down.
  std::shared_ptr<UdpSocket> Socket() const;

  const NativeDeviceOptions options_;
  Device device_;
  Workers workers_;
  std::unique_ptr<Tun> tun_;
  const std::string name_;
  std::unique_ptr<DeviceLog> log_;
  std::unique_ptr<UapiServer> uapi_;
  std::unique_ptr<LinkWatch> link_;

  // Opened when the link comes up, replaced when the listen port changes (the receiving thread
  // moves to the new one), closed when the link goes down.
  mutable std::mutex socket_mu_;
  std::condition_variable socket_cv_;
  std::shared_ptr<UdpSocket> udp_;
  // The listen port asked for, or the one the socket got for 0; opened again on the next up.
  std::uint16_t port_ = 0;    // under socket_mu_
  std::uint32_t fwmark_ = 0;  // under socket_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;  // under stop_mu_
  std::thread tun_thread_;
  std::thread udp_thread_;
  std::thread timer_thread_;
  std::thread uapi_thread_;
  std::thread link_thread_;
  std::vector<std::thread> handshake_threads_;
};

}  // namespace zorlin::wg
