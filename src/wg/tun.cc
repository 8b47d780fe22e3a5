/*
 * Opens and runs the TUN interface: Create opens the clone device, names the interface, asks for
 * virtio-net headers and TCP offloads, sets the MTU and makes an eventfd for waking a blocked
 * Read. Read copies segments the ReadSplitter still holds into the batch, then reads one kernel
 * packet, strips its header and passes it to the splitter. Because splitter_ keeps its state
 * between calls, one large kernel read can fill several Read calls. Write either writes plain
 * packets one by one, or puts a header in front of each write, joining runs that merger_ plans.
 */
#include "wg/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>


namespace zorlin::wg {

namespace {

// Room for one header plus the largest packet, so any single kernel read fits whole.
constexpr std::size_t kReadBufferSize = VirtioNetHdr::kSize + kMaxPacketSize;
// Buffers in one gathered write: the header, the first packet and the joined payloads.
constexpr std::size_t kMaxIov = 2 + 64;

// "what: text of err", keeping the number for callers that must tell failures apart.
util::Error ErrText(std::string_view what, int err) {
  return util::Error(fmt::format("{}: {}", what, util::ErrnoText(err)), err);
}

// A throwaway datagram socket serves only as a handle for the SIOCSIFMTU ioctl.
util::Status SetMtu(const std::string& name, int mtu) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return util::Fail(ErrText("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  const int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(s);
  if (rc < 0) return util::Fail(ErrText("set mtu of " + name, err));
  return {};
}

}  // namespace

Tun::Tun(int fd, int wake, std::string name, bool vnetHdr, bool offloads)
    : fd_(fd), wake_(wake), name_(std::move(name)), vnetHdr_(vnetHdr), offloads_(offloads),
      readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize)) {}

Tun::~Tun() {
  ::close(fd_);
  ::close(wake_);
}

util::Result<std::unique_ptr<Tun>> Tun::Create(const std::string& name, int mtu, TunOptions options) {
  // IFNAMSIZ counts the terminating NUL, so the name must be at least one byte shorter.
  if (name.size() >= IFNAMSIZ) return util::Fail("interface name too long: " + name);
  const int fd = ::open(options.clonePath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::Fail(ErrText("open " + options.clonePath, errno));
  // Every failure after the open goes through this, so fd is closed on each error path.
  const auto fail = [fd](util::Error e) {
    ::close(fd);
    return util::Fail(std::move(e));
  };
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // IFF_NO_PI drops the packet-info prefix; the virtio header is requested only when offloads are
  // wanted.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offloads ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail(ErrText("create tun " + name, errno));
  bool offloads = false;
  if (options.offloads) {
    const int size = VirtioNetHdr::kSize;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return fail(ErrText("tun header size", errno));
    // Without them the header stays, always saying "nothing to do", and writes go one by one.
    offloads = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  }
  // Read back because the kernel may have replaced "%d"; strnlen bounds it if no NUL is present.
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  if (auto ok = SetMtu(actual, mtu); !ok) return fail(ok.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(ErrText("eventfd", errno));
  // vnetHdr_ says headers were requested, offloads_ says the kernel took them; headers can be on
  // while offloads are off.
  return std::unique_ptr<Tun>(new Tun(fd, wake, std::move(actual), options.offloads, offloads));
}

// Read never drains the eventfd, so once it is written every later poll in Read sees it ready.
void Tun::Shutdown() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

util::Result<std::size_t> Tun::Read(PacketBatch batch) {
  std::size_t n = 0;
  while (n < batch.size()) {
    if (!splitter_.Done()) {
      n += splitter_.Take(batch.subspan(n));
      continue;
    }
    const ssize_t got = ::read(fd_, readBuffer_.get(), kReadBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return util::Fail(ErrText("read " + name_, errno));
      // What is already gathered is returned rather than waiting for more.
      if (n > 0) return n;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return util::Fail(ErrText("poll", errno));
      // Shutdown wins even when the device is also readable.
      if (fds[1].revents != 0) return 0;
      continue;
    }
    std::span<std::uint8_t> packet(readBuffer_.get(), static_cast<std::size_t>(got));
    VirtioNetHdr hdr;
    if (vnetHdr_) {
      // A read shorter than the header cannot be decoded and is dropped.
      if (packet.size() < VirtioNetHdr::kSize) continue;
      hdr = VirtioNetHdr::Decode(packet.first<VirtioNetHdr::kSize>());
      packet = packet.subspan(VirtioNetHdr::kSize);
    }
    // A read the splitter refuses is dropped; the next one is unaffected.
    (void)splitter_.Start(hdr, packet);
  }
  return n;
}

util::Status Tun::Write(PacketBatch batch) {
  std::optional<util::Error> failure;
  const auto note = [&](int err) {
    if (!failure) failure = ErrText("write " + name_, err);
  };
  // Without headers there is nothing to join; each packet is its own write.
  if (!vnetHdr_) {
    for (Packet* p : batch) {
      while (::write(fd_, p->data().data(), p->size()) < 0) {
        if (errno == EINTR) continue;
        // A full queue drops the packet, as a busy link would.
        if (errno != EAGAIN) note(errno);
        break;
      }
    }
    return failure ? util::Status(util::Fail(*failure)) : util::Status{};
  }
  if (offloads_) {
    // Fills writes() and the next() chains that writeOne follows.
    merger_.Plan(batch);
  }
  std::uint8_t hdrBytes[VirtioNetHdr::kSize];
  iovec iov[kMaxIov];
  const auto writeOne = [&](const TcpMerger::Write& w) {
    w.hdr.Encode(hdrBytes);
    std::size_t k = 0;
    iov[k++] = {hdrBytes, sizeof hdrBytes};
    const Packet& first = *batch[w.first];
    iov[k++] = {const_cast<std::uint8_t*>(first.data().data()), first.size()};
    // Later packets in a run skip their first hdrLen bytes, so only the first packet's headers go
    // out; with hdrLen 52, a 1452-byte packet adds 1400 bytes.
    const std::size_t headers = w.hdr.hdrLen;
    for (int i = merger_.next(w.first); i >= 0 && k < kMaxIov; i = merger_.next(static_cast<std::size_t>(i))) {
      const Packet& p = *batch[static_cast<std::size_t>(i)];
      iov[k++] = {const_cast<std::uint8_t*>(p.data().data()) + headers, p.size() - headers};
    }
    while (::writev(fd_, iov, static_cast<int>(k)) < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) note(errno);
      break;
    }
  };
  if (offloads_) {
    for (const TcpMerger::Write& w : merger_.writes()) writeOne(w);
  } else {
    // Headers are on but offloads are not, so every packet gets a default header and its own
    // writev.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      TcpMerger::Write w;
      w.first = w.last = static_cast<std::uint32_t>(i);
      iov[0] = {hdrBytes, sizeof hdrBytes};
      w.hdr.Encode(hdrBytes);
      iov[1] = {batch[i]->data().data(), batch[i]->size()};
      while (::writev(fd_, iov, 2) < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) note(errno);
        break;
      }
    }
  }
  // Only the first error is reported; later packets were still tried.
  return failure ? util::Status(util::Fail(*failure)) : util::Status{};
}

}  // namespace zorlin::wg
