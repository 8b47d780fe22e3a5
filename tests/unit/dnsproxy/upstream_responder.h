#pragma once

// A stand-in upstream name server on a loopback address, over UDP and TCP on the same port, with
// switches for the ways an upstream goes wrong. It runs on a thread of its own and answers every
// query for any name with an A record of 192.0.2.1.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorlin::dnsproxy::testing {

enum class Behaviour {
  kAnswer,
  kLate,              // answers after the delay
  kWrongId,           // answers with another identifier only
  kWrongIdThenRight,  // a decoy with another identifier (192.0.2.99), then the real answer
  kLarge,             // a TXT answer of about 3000 bytes, whatever the query offered
  // The same answer, over UDP only within the size the query offered (512 bytes without EDNS0);
  // beyond it with TC set: header and question only, or the answer cut at the offered size.
  kLargeTruncated,
  kLargeCut,
  kSilent,
  kHold,     // no answer until Release()
  kGarbage,  // the query's identifier followed by bytes that do not parse
  kTwice,    // the answer at once, and after the delay a copy of it pointing at 192.0.2.99
};

class UpstreamResponder {
public:
  // Port 0 picks a free one.
  explicit UpstreamResponder(const std::string& ip, std::uint16_t port = 0);
  ~UpstreamResponder();
  UpstreamResponder(const UpstreamResponder&) = delete;
  UpstreamResponder& operator=(const UpstreamResponder&) = delete;

  void Set(Behaviour b, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  std::uint16_t Port() const;
  std::string Address() const;  // "ip:port"
  // Identifiers of the queries received, in order.
  std::vector<std::uint16_t> Ids() const;
  std::size_t Received() const;
  // Of those, the queries that came over TCP.
  std::size_t ReceivedOverTcp() const;
  // Opcodes of the queries received, in order.
  std::vector<int> Opcodes() const;
  // Source ports of the queries received, in order.
  std::vector<std::uint16_t> Ports() const;
  // Datagrams the system has taken to send, late copies included.
  std::size_t SentOverUdp() const;
  // Answers every query held so far; the behaviour stays.
  void Release();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorlin::dnsproxy::testing
