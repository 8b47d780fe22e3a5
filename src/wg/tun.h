#pragma once

// The device's TUN interface. With offloads (the default) the kernel hands over TCP in
// segments of up to 64 KB and takes large ones back, which Read cuts and Write builds; a kernel
// that refuses the offloads gets plain packets both ways, as does Options::offloads = false.
//
//   auto tun = Tun::Create("wg0", 1380);
//   n = tun->Read(arena.packets());   // one thread at a time; 0 after Shutdown
//   tun->Write(packets);              // one thread at a time; rewrites headers it joins

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"
#include "wg/offload.h"
#include "wg/packet.h"

namespace zorlin::wg {

struct TunOptions {
  bool offloads = true;
  // Where the clone device is; tests point elsewhere to make creation fail.
  std::string clonePath = "/dev/net/tun";
};

class Tun {
public:
  // A name with "%d" lets the kernel number it. The MTU is set on the interface.
  static util::Result<std::unique_ptr<Tun>> Create(const std::string& name, int mtu,
                                                   TunOptions options = {});
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  // The name the kernel gave the interface.
  const std::string& Name() const noexcept { return name_; }
  int Fd() const noexcept { return fd_; }
  bool offloading() const noexcept { return offloads_; }

  // Waits for packets and fills a prefix of `batch` with them at kHeadroom; returns how many.
  // A packet the kernel described badly is dropped, not returned.
  util::Result<std::size_t> Read(PacketBatch batch);
  // Writes every packet; with offloads, TCP runs go as one write each (see TcpMerger).
  util::Status Write(PacketBatch batch);
  // Makes a waiting Read return 0, now and from then on. Any thread.
  void Shutdown() noexcept;

private:
  Tun(int fd, int wake, std::string name, bool vnetHdr, bool offloads);

  const int fd_;
  const int wake_;
  const std::string name_;
  const bool vnetHdr_;
  const bool offloads_;
  // Read's current kernel read and its split.
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  ReadSplitter splitter_;
  TcpMerger merger_;
};

}  // namespace zorlin::wg
