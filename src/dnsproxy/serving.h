#pragma once

// What the pieces of a running proxy share: its I/O thread's context, both servers' sockets, the
// requesters' connections and the exchanges with the name server. Everything here is touched
// only on that thread. Private to the proxy's own files.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "dnsproxy/block_cache.h"
#include "dnsproxy/dns_proxy.h"
#include "util/error.h"

namespace zorlin::dnsproxy {

inline constexpr std::size_t kUdpRequestSize = 512;
// Bounds under a flood, with the daemon's 1,024 descriptors in mind: exchanges with the name
// server in flight (one socket each; idle upstream sockets count against the same bound), and
// TCP connections of requesters. Queries beyond the first bound get SERVFAIL at once; a
// connection beyond the second takes the place of the one that has waited longest without a
// query owed to it, or is closed when every connection has one.
inline constexpr std::size_t kMaxExchanges = 256;
inline constexpr std::size_t kMaxTcpConnections = 128;
// Datagrams taken from the listening socket per system call, and calls per wakeup before the
// upstream answers and timers get their turn.
inline constexpr std::size_t kUdpBatch = 32;
inline constexpr int kUdpBatchesPerTurn = 4;

struct Answer {
  Message message;
  std::chrono::nanoseconds rtt;
};

struct DnsProxy::Serving {
  class UdpWriter;
  class TcpWriter;
  struct TcpConn;
  struct Exchange;

  Serving(DnsProxy& p, Client c, Timings t) : proxy(p), client(c), timings(t) {}

  util::Status ListenUdp(const boost::asio::ip::address& ip, std::uint16_t port);
  util::Status ListenTcp(const boost::asio::ip::address& ip, std::uint16_t port);
  void ReceiveUdp();
  void ReceiveUdpLater();
  void Accept();
  void ReadUdpBatches();
  void Dispatch(std::vector<std::uint8_t> wire, std::shared_ptr<ReplyWriter> w);
  // What becomes of an exchange's outcome: the reply to the requester and the answer's line.
  using Outcome = void (*)(ReplyWriter& w, const Message& request, util::Result<Answer> r);
  // A query that came over TCP goes upstream over TCP: its answer may be larger than any
  // datagram, and its requester cannot retry on another transport.
  void Forward(std::shared_ptr<const Message> request, std::shared_ptr<ReplyWriter> w,
               Outcome done);
  void Shutdown();
  void SendUdp(std::vector<std::uint8_t> wire, const boost::asio::ip::udp::endpoint& peer);

  // A socket connected to the name server; the idle ones wait in idleUpstream.
  struct UpstreamSocket {
    explicit UpstreamSocket(boost::asio::io_context& io) : sock(io) {}
    boost::asio::ip::udp::socket sock;
    // The identifiers of the exchanges it served. A datagram that comes after its exchange ended
    // (an upstream that answers twice) would be taken for the answer of a later exchange with the
    // same identifier; a socket never serves an identifier twice, so it is skipped instead.
    std::vector<std::uint16_t> ids;
  };
  util::Result<std::unique_ptr<UpstreamSocket>> TakeUpstreamSocket(std::uint16_t id);
  void GiveBack(std::unique_ptr<UpstreamSocket> u);
  void QueueUdpReply(std::vector<std::uint8_t> wire, const boost::asio::ip::udp::endpoint& peer);
  void FlushUdpReplies();

  // Every exchange waits for the same span, so the exchanges in order of their start are also in
  // order of their deadlines and one timer for the earliest serves them all.
  void Expect(const std::shared_ptr<Exchange>& x);
  void Unexpect(Exchange& x);
  void ArmDeadlines();
  void OnDeadlines();

  // The objects every query needs for a moment (its writer, request and exchange) come from
  // here rather than the allocator. Declared before everything whose handlers may hold them.
  template <class T>
  CachedAllocator<T> PoolAllocator() {
    return CachedAllocator<T>(pool);
  }
  BlockCache pool;

  DnsProxy& proxy;
  const Client client;
  const Timings timings;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket udpSocket{io};
  boost::asio::steady_timer udpRetry{io};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer acceptRetry{io};
  util::Result<boost::asio::ip::udp::endpoint> upstream = util::Fail("no upstream");
  bool stopping = false;
  std::array<std::array<std::uint8_t, kUdpRequestSize>, kUdpBatch> udpBufs{};
  std::array<sockaddr_storage, kUdpBatch> udpPeers{};
  std::array<iovec, kUdpBatch> udpIovs{};
  std::array<mmsghdr, kUdpBatch> udpMsgs{};
  std::set<std::shared_ptr<TcpConn>> conns;
  using ExchangeList =
      std::list<std::shared_ptr<Exchange>, CachedAllocator<std::shared_ptr<Exchange>>>;
  ExchangeList exchanges{PoolAllocator<std::shared_ptr<Exchange>>()};  // by deadline
  boost::asio::steady_timer deadlineTimer{io};
  bool deadlineArmed = false;
  std::vector<std::unique_ptr<UpstreamSocket>> idleUpstream;
  std::size_t inFlight = 0;  // exchanges started and not finished
  // Queries refused for the bound on exchanges, reported once per timings.refusedReport.
  std::uint64_t refused = 0;
  boost::asio::steady_timer refusedTimer{io};
  bool refusedReportArmed = false;
  void NoteRefused();
  void ReportRefused();
  void AdmitConnection(boost::asio::ip::tcp::socket sock);
  // Accepting failed for want of descriptors or memory: waits, and says so now and then.
  void AcceptLater(int err);
  std::chrono::milliseconds acceptDelay{0};
  std::uint64_t acceptFailures = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> acceptReported;
  std::uint64_t connectionEvents = 0;
  // Replies made while handling one batch of ready events leave in one system call.
  struct PendingReply {
    std::vector<std::uint8_t> wire;
    boost::asio::ip::udp::endpoint peer;
  };
  std::vector<PendingReply> udpReplies;
  bool udpFlushPosted = false;
};

}  // namespace zorlin::dnsproxy
