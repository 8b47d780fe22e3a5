#pragma once

// One exchange with the name server: the query sent, over UDP on a reused socket or over a TCP
// connection of its own, and its answer awaited within the client's limit.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "dnsproxy/serving.h"
#include "dnsproxy/wire_buffers.h"
#include "util/error.h"

namespace zorlin::dnsproxy {

// One query sent on an upstream socket that serves nothing else meanwhile, and its answer
// awaited.
struct DnsProxy::Serving::Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(Serving& owner, std::shared_ptr<const Message> req, std::shared_ptr<ReplyWriter> w,
           Outcome then)
      : s(owner), request(std::move(req)), writer(std::move(w)), done(then) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { KeepWireBuffer(std::move(answer)); }

  void Run();
  // Connecting, sending and the answer share the one limit that starts here.
  void RunStream();
  void ReadStreamLength();
  void ReadStreamBody();
  void Send(const std::vector<std::uint8_t>& query);
  void Receive();
  // By hand rather than through the socket's receive: MSG_TRUNC tells a datagram larger than
  // the buffer from one that fits it.
  void ReadAnswer();
  void OnAnswer(std::size_t n, bool cut);
  void Finish(util::Result<Answer> result);

  Serving& s;
  std::shared_ptr<const Message> request;
  std::unique_ptr<UpstreamSocket> up;
  std::unique_ptr<boost::asio::ip::tcp::socket> stream;
  std::shared_ptr<ReplyWriter> writer;
  Outcome done;
  std::vector<std::uint8_t> framed;
  std::array<std::uint8_t, 2> length{};
  std::vector<std::uint8_t> answer;
  std::uint16_t id = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point deadline;
  ExchangeList::iterator pos;
  bool expected = false;
  bool finished = false;
};

}  // namespace zorlin::dnsproxy
