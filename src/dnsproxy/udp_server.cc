// The UDP server: datagrams read and their replies sent in batches of one system call each.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dnsproxy/serving.h"
#include "dnsproxy/sockets.h"
#include "dnsproxy/wire_buffers.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::udp;

class DnsProxy::Serving::UdpWriter final : public ReplyWriter {
public:
  UdpWriter(Serving& s, udp::endpoint peer) : s_(s), peer_(peer) {}
  void WriteMsg(std::vector<std::uint8_t> wire) override {
    if (written_ || s_.stopping || !s_.udpSocket.is_open()) return;
    written_ = true;
    s_.QueueUdpReply(std::move(wire), peer_);
  }
  asio::any_io_executor Executor() override { return s_.io.get_executor(); }

private:
  Serving& s_;
  udp::endpoint peer_;
  bool written_ = false;
};

util::Status DnsProxy::Serving::ListenUdp(const asio::ip::address& ip, std::uint16_t port) {
  const udp::endpoint ep(ip, port);
  const int fd = CloexecSocket(ep.protocol().family(), SOCK_DGRAM);
  if (fd < 0) return util::Errorf("socket: %s", util::Errno(errno));
  boost::system::error_code ec;
  udpSocket.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("socket: " + ErrorText(ec));
  }
  // Bursts of queries must not be dropped by a default-sized buffer while the loop is busy; the
  // kernel caps the size, which is fine.
  udpSocket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
  udpSocket.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    udpSocket.close(ignored);
    return util::Fail("bind: " + ErrorText(ec));
  }
  return {};
}

void DnsProxy::Serving::ReceiveUdp() {
  udpSocket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (stopping || !udpSocket.is_open() || ec == asio::error::operation_aborted) return;
    ReadUdpBatches();
  });
}

void DnsProxy::Serving::ReceiveUdpLater() {
  udpRetry.expires_after(timings.udpRetry);
  udpRetry.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping || !udpSocket.is_open()) return;
    ReceiveUdp();
  });
}

void DnsProxy::Serving::ReadUdpBatches() {
  for (int turn = 0; turn < kUdpBatchesPerTurn; ++turn) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      udpIovs[i] = {udpBufs[i].data(), udpBufs[i].size()};
      udpMsgs[i] = {};
      udpMsgs[i].msg_hdr.msg_iov = &udpIovs[i];
      udpMsgs[i].msg_hdr.msg_iovlen = 1;
      udpMsgs[i].msg_hdr.msg_name = &udpPeers[i];
      udpMsgs[i].msg_hdr.msg_namelen = sizeof udpPeers[i];
    }
    const int n = ::recvmmsg(udpSocket.native_handle(), udpMsgs.data(), kUdpBatch, MSG_DONTWAIT,
                             nullptr);
    if (n <= 0) {
      // The kernel is short of memory: reading again at once would spin on the same failure.
      if (n < 0 && (errno == ENOMEM || errno == ENOBUFS)) {
        ReceiveUdpLater();
        return;
      }
      // Nothing left (or an error queued by an ICMP message, which the call has now taken).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
      ReceiveUdp();
      return;
    }
    for (int i = 0; i < n && !stopping; ++i) {
      udp::endpoint peer;
      const std::size_t len = udpMsgs[i].msg_hdr.msg_namelen;
      if (len > peer.capacity()) continue;
      std::memcpy(peer.data(), &udpPeers[i], len);
      peer.resize(len);
      Dispatch(CopyToWireBuffer(std::span(udpBufs[i].data(), udpMsgs[i].msg_len)),
               std::allocate_shared<UdpWriter>(PoolAllocator<UdpWriter>(), *this, peer));
    }
    if (stopping || !udpSocket.is_open()) return;
    if (static_cast<std::size_t>(n) < kUdpBatch) {
      ReceiveUdp();
      return;
    }
  }
  // Still more waiting: read on after what else is ready has run.
  asio::post(io, [this] {
    if (!stopping && udpSocket.is_open()) ReadUdpBatches();
  });
}

void DnsProxy::Serving::QueueUdpReply(std::vector<std::uint8_t> wire, const udp::endpoint& peer) {
  udpReplies.push_back({std::move(wire), peer});
  if (udpFlushPosted) return;
  udpFlushPosted = true;
  // Runs after the completions already queued, those of the same wakeup among them.
  asio::post(io, [this] {
    udpFlushPosted = false;
    FlushUdpReplies();
  });
}

void DnsProxy::Serving::FlushUdpReplies() {
  std::size_t done = 0;
  while (done < udpReplies.size() && !stopping && udpSocket.is_open()) {
    std::array<mmsghdr, kUdpBatch> msgs{};
    std::array<iovec, kUdpBatch> iovs{};
    const std::size_t n = std::min(kUdpBatch, udpReplies.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      auto& r = udpReplies[done + i];
      iovs[i] = {r.wire.data(), r.wire.size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = r.peer.data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(r.peer.size());
    }
    const int sent = ::sendmmsg(udpSocket.native_handle(), msgs.data(), static_cast<unsigned>(n),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    // The first of the rest could not go: the others go one by one, each waiting for room or
    // dropped on its own error, as a lone reply would be.
    for (; done < udpReplies.size(); ++done) {
      SendUdp(std::move(udpReplies[done].wire), udpReplies[done].peer);
    }
  }
  for (auto& r : udpReplies) KeepWireBuffer(std::move(r.wire));
  udpReplies.clear();
}

void DnsProxy::Serving::SendUdp(std::vector<std::uint8_t> wire, const udp::endpoint& peer) {
  const ssize_t n = ::sendto(udpSocket.native_handle(), wire.data(), wire.size(), MSG_NOSIGNAL,
                             peer.data(), static_cast<socklen_t>(peer.size()));
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
  // A full send buffer: the reply waits for room rather than being lost.
  auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(wire));
  udpSocket.async_send_to(asio::buffer(*buf), peer,
                          [buf](const boost::system::error_code&, std::size_t) {});
}

}  // namespace zorlin::dnsproxy
