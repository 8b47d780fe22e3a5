#pragma once

// One requester's TCP connection: length-framed queries read one after another, their answers
// written back in the order they come, with a deadline on every read and write.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "dnsproxy/serving.h"

namespace zorlin::dnsproxy {

struct DnsProxy::Serving::TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(Serving& owner, boost::asio::ip::tcp::socket accepted)
      : s(owner), sock(std::move(accepted)), timer(owner.io), writeTimer(owner.io),
        lastQuery(++owner.connectionEvents) {}

  void Arm(std::chrono::steady_clock::duration d);
  void OnTimer();
  void ReadLength();
  void OnLength(const boost::system::error_code& ec);
  void OnBody(const boost::system::error_code& ec);
  void Resume();
  void Reply(std::vector<std::uint8_t> wire);
  void Unanswered();
  void WriteNext();
  // Whether nothing is owed to the requester: closing the connection loses no answer.
  bool Owed() const { return inflight > 0 || !out.empty(); }
  void Close();

  Serving& s;
  boost::asio::ip::tcp::socket sock;
  boost::asio::steady_timer timer;
  boost::asio::steady_timer writeTimer;
  std::array<std::uint8_t, 2> length{};
  std::vector<std::uint8_t> body;
  std::deque<std::shared_ptr<std::vector<std::uint8_t>>> out;
  std::size_t queuedBytes = 0;
  unsigned phase = 0;
  unsigned writes = 0;
  std::uint64_t lastQuery;  // when the connection last brought a query, in connection events
  std::size_t inflight = 0;
  bool reading = false;
  bool awaitingLength = false;
  bool writing = false;
  bool closed = false;
};

}  // namespace zorlin::dnsproxy
