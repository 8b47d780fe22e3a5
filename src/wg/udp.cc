#include "wg/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>


namespace zorlin::wg {

namespace {

// Buffers per recvmmsg call; each takes a whole coalesced read.
constexpr std::size_t kSlots = 16;
// What one send call carries at most: messages, and buffers across them.
constexpr std::size_t kMaxMessages = 64;
constexpr std::size_t kMaxBuffers = 512;
// The kernel's limit on datagrams per segmented send.
constexpr std::size_t kMaxSegments = 64;
// A segmented send is one UDP datagram to the stack before it is cut, so its payload obeys the
// IP length limit with room for either family's headers.
constexpr std::size_t kMaxSegmentedBytes = 65535 - 40 - 8;

// "what: text of err", keeping the number for callers that must tell failures apart.
util::Error ErrText(std::string_view what, int err) {
  return util::Error(fmt::format("{}: {}", what, util::ErrnoText(err)), err);
}

void SetBuffer(int fd, int force, int plain, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

// A v4-mapped source of the dual-stack socket as the IPv4 address it is.
conf::Endpoint Unmapped(const sockaddr_in6& from) {
  if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
    in_addr v4;
    std::memcpy(&v4, &from.sin6_addr.s6_addr[12], sizeof v4);
    return conf::Endpoint::V4(v4, ntohs(from.sin6_port));
  }
  conf::Endpoint e;
  e.in6 = from;
  return e;
}

// `to` as the socket's family wants it (an IPv4 address mapped into IPv6 for a socket of both
// families); empty when the socket cannot reach it.
std::optional<conf::Endpoint> Destination(int family, const conf::Endpoint& to) {
  if (family == AF_INET) {
    if (to.family() != AF_INET) return std::nullopt;
    return to;
  }
  if (to.family() == AF_INET6) return to;
  if (to.family() != AF_INET) return std::nullopt;
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &to.in4.sin_addr, 4);
  return conf::Endpoint::V6(mapped, ntohs(to.in4.sin_port));
}

// A message header's name for `to`, which must outlive the send.
void Address(msghdr& header, const conf::Endpoint& to) {
  header.msg_name = const_cast<sockaddr*>(&to.addr);
  header.msg_namelen = to.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// sendmmsg, again after an interruption: how many of the messages went, or minus the errno
// of the first that did not.
int SendMessages(int fd, mmsghdr* msgs, std::size_t count) {
  for (;;) {
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(count), 0);
    if (n > 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// The kernel's answer to an offload it cannot do on this path.
bool OffloadRefused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

struct SegmentControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

}  // namespace

struct UdpSocket::Slot {
  sockaddr_in6 from;  // large enough for either family
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::size_t length;
  std::size_t segment;
  conf::Endpoint source;
  // A coalesced read may reach 64 KB in all, a byte more than any single datagram.
  std::uint8_t bytes[std::size_t{1} << 16];
};

UdpSocket::UdpSocket(int fd, int family, std::uint16_t port, UdpOptions options)
    : fd_(fd), family_(family), port_(port), segmentation_(options.segmentation),
      coalescing_(options.coalescing),
      slots_(std::make_unique_for_overwrite<Slot[]>(kSlots)), slotCount_(kSlots) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

util::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(std::uint16_t port, UdpOptions options) {
  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return util::Fail(ErrText("socket", errno));
  const auto fail = [fd](util::Error e) {
    ::close(fd);
    return util::Fail(std::move(e));
  };
  int rc;
  if (family == AF_INET6) {
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
      return fail(ErrText("dual-stack socket", errno));
    }
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (rc < 0) return fail(ErrText(fmt::format("listen udp :{}", port), errno));
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
    return fail(ErrText("getsockname", errno));
  }
  const std::uint16_t actual =
      ntohs(family == AF_INET6 ? bound.sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, options.bufferBytes);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, options.bufferBytes);
  if (options.coalescing) {
    const int on = 1;
    options.coalescing = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  if (options.segmentation) {
    int size = 0;
    socklen_t size_len = sizeof size;
    options.segmentation = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &size_len) == 0;
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, family, actual, options));
}

// On an unconnected socket the kernel reports ENOTCONN but still marks it shut and wakes its
// readers, which is all that is wanted.
void UdpSocket::Shutdown() noexcept {
  shut_.store(true);
  (void)::shutdown(fd_, SHUT_RDWR);
}

util::Status UdpSocket::SetMark(std::uint32_t mark) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
    return util::Fail(ErrText("set fwmark", errno));
  }
  return {};
}

std::size_t UdpSocket::TakePending(PacketBatch batch, std::span<conf::Endpoint> sources) {
  std::size_t n = 0;
  while (nextSlot_ < filled_ && n < batch.size()) {
    const Slot& slot = slots_[nextSlot_];
    const std::size_t left = slot.length - nextByte_;
    const std::size_t take = std::min(slot.segment, left);
    if (take > 0) {
      Packet& p = *batch[n];
      std::memcpy(p.storage(), slot.bytes + nextByte_, take);
      p.Assign(0, take);
      sources[n] = slot.source;
      ++n;
    }
    nextByte_ += take;
    if (take == 0 || nextByte_ >= slot.length) {
      ++nextSlot_;
      nextByte_ = 0;
    }
  }
  return n;
}

util::Result<std::size_t> UdpSocket::Receive(PacketBatch batch, std::span<conf::Endpoint> sources) {
  if (batch.empty()) return 0;
  if (sources.size() < batch.size()) return util::Fail("receive: fewer sources than packets");
  for (;;) {
    if (const std::size_t n = TakePending(batch, sources); n > 0) return n;
    // A shut socket reads as endless empty datagrams.
    if (shut_.load()) return 0;
    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    for (std::size_t i = 0; i < slotCount_; ++i) {
      Slot& s = slots_[i];
      iov[i] = {s.bytes, sizeof s.bytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &s.from;
      msgs[i].msg_hdr.msg_namelen = sizeof s.from;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = s.control;
      msgs[i].msg_hdr.msg_controllen = sizeof s.control;
    }
    const int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slotCount_), MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Fail(ErrText("recvmmsg", errno));
    }
    for (int i = 0; i < got; ++i) {
      Slot& s = slots_[i];
      const msghdr& h = msgs[i].msg_hdr;
      s.length = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
      s.segment = s.length;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) s.segment = static_cast<std::size_t>(seg);
        }
      }
      if (family_ == AF_INET6) {
        s.source = Unmapped(s.from);
      } else {
        s.source = *conf::Endpoint::FromSockaddr(&s.from, sizeof(sockaddr_in));
      }
    }
    filled_ = static_cast<std::size_t>(got);
    nextSlot_ = 0;
    nextByte_ = 0;
  }
}

util::Status UdpSocket::Send(const conf::Endpoint& to, PacketBatch batch) {
  if (!segmenting()) return SendPlain(to, batch);
  const auto dest = Destination(family_, to);
  if (!dest) return util::Fail(ErrText("send", EAFNOSUPPORT));
  mmsghdr msgs[kMaxMessages];
  iovec iov[kMaxBuffers];
  SegmentControl control[kMaxMessages];
  // Index into the batch where each message starts, to resend plainly on refusal.
  std::size_t starts[kMaxMessages + 1];
  std::optional<util::Error> failure;

  std::size_t i = 0;
  while (i < batch.size()) {
    std::size_t count = 0;
    std::size_t buffers = 0;
    while (i < batch.size() && count < kMaxMessages && buffers < kMaxBuffers) {
      const std::size_t segment = batch[i]->size();
      std::size_t total = 0;
      std::size_t j = i;
      const std::size_t first_buffer = buffers;
      while (j < batch.size() && buffers < kMaxBuffers && j - i < kMaxSegments) {
        const std::size_t size = batch[j]->size();
        if (size > segment || total + size > kMaxSegmentedBytes) break;
        iov[buffers++] = {batch[j]->data().data(), size};
        total += size;
        ++j;
        // Only the last datagram of a run may be shorter.
        if (size < segment) break;
      }
      if (j == i) {  // a datagram too large to segment goes alone
        iov[buffers++] = {batch[j]->data().data(), batch[j]->size()};
        ++j;
      }
      mmsghdr& m = msgs[count];
      m = {};
      Address(m.msg_hdr, *dest);
      m.msg_hdr.msg_iov = &iov[first_buffer];
      m.msg_hdr.msg_iovlen = buffers - first_buffer;
      if (j - i > 1) {
        m.msg_hdr.msg_control = control[count].bytes;
        m.msg_hdr.msg_controllen = sizeof control[count].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
      }
      starts[count++] = i;
      i = j;
    }
    starts[count] = i;
    std::size_t sent = 0;
    while (sent < count) {
      const int n = SendMessages(fd_, msgs + sent, count - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = -n;
      if (msgs[sent].msg_hdr.msg_controllen != 0 && OffloadRefused(err)) {
        // This path cannot segment: from now on plain datagrams, starting with these.
        segmentation_.store(false, std::memory_order_relaxed);
        auto rest = SendPlain(to, batch.subspan(starts[sent]));
        if (!rest && !failure) failure = rest.error();
        return failure ? util::Status(util::Fail(*failure)) : util::Status{};
      }
      if (!failure) failure = ErrText("sendmmsg", err);
      ++sent;  // dropped, as a lost datagram would be
    }
  }
  if (failure) return util::Fail(*failure);
  return {};
}

util::Status UdpSocket::SendPlain(const conf::Endpoint& to, PacketBatch batch) {
  const auto dest = Destination(family_, to);
  if (!dest) return util::Fail(ErrText("send", EAFNOSUPPORT));
  mmsghdr msgs[kMaxMessages];
  iovec iov[kMaxMessages];
  std::optional<util::Error> failure;
  std::size_t i = 0;
  while (i < batch.size()) {
    const std::size_t count = std::min(kMaxMessages, batch.size() - i);
    for (std::size_t k = 0; k < count; ++k) {
      iov[k] = {batch[i + k]->data().data(), batch[i + k]->size()};
      msgs[k] = {};
      Address(msgs[k].msg_hdr, *dest);
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
      const int n = SendMessages(fd_, msgs + sent, count - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (!failure) failure = ErrText("sendmmsg", -n);
      ++sent;
    }
    i += count;
  }
  if (failure) return util::Fail(*failure);
  return {};
}

}  // namespace zorlin::wg
