// The UDP sockets to the name server kept between exchanges, and when one is replaced.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dnsproxy/serving.h"
#include "dnsproxy/sockets.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Upstream sockets kept open between exchanges. A socket serves this many exchanges, one at a
// time, and is then replaced: an off-path forger must then guess a moving source port as it had
// to when every exchange had a socket of its own, while the socket, connect and epoll set-up is
// paid once per that many queries.
constexpr unsigned kUpstreamSocketUses = 64;

}  // namespace

util::Result<std::unique_ptr<DnsProxy::Serving::UpstreamSocket>>
DnsProxy::Serving::TakeUpstreamSocket(std::uint16_t id) {
  // The most recently used first: its buffers are warm. A few looks, then a fresh socket.
  const std::size_t looks = std::min<std::size_t>(idleUpstream.size(), 4);
  for (std::size_t k = 0; k < looks; ++k) {
    const std::size_t i = idleUpstream.size() - 1 - k;
    auto& ids = idleUpstream[i]->ids;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    auto u = std::move(idleUpstream[i]);
    idleUpstream.erase(idleUpstream.begin() + static_cast<std::ptrdiff_t>(i));
    u->ids.push_back(id);
    return u;
  }
  const udp::endpoint& to = *upstream;
  const int fd = CloexecSocket(to.protocol().family(), SOCK_DGRAM);
  if (fd < 0) return util::Errorf("socket: %s", util::Errno(errno));
  auto u = std::make_unique<UpstreamSocket>(io);
  boost::system::error_code ec;
  u->sock.assign(to.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return util::Fail("socket: " + ErrorText(ec));
  }
  u->sock.connect(to, ec);
  if (ec) return util::Fail("dial: " + ErrorText(ec));
  u->ids.reserve(kUpstreamSocketUses);
  u->ids.push_back(id);
  return u;
}

void DnsProxy::Serving::GiveBack(std::unique_ptr<UpstreamSocket> u) {
  // The socket still counts among those of the exchanges in flight.
  if (stopping || u->ids.size() >= kUpstreamSocketUses ||
      idleUpstream.size() + inFlight > kMaxExchanges) {
    return;
  }
  idleUpstream.push_back(std::move(u));
}

}  // namespace zorlin::dnsproxy
