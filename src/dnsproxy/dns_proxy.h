#pragma once

// The DNS forwarding proxy on the tunnel address: every accepted query goes unchanged to one
// upstream name server, over the transport it came by, and its answer comes back unchanged; an
// answer too large for the requester's datagram comes back truncated.
//
//   auto [ctx, stop] = dnsproxy::WithCancel();
//   auto proxy = std::make_shared<dnsproxy::DnsProxy>(dnsproxy::Client{}, ctx,
//                                                     "10.1.0.1:53", "192.168.1.1:53");
//   std::thread t = log::Go([proxy] { proxy->Start(); });
//   ...
//   stop();   // both sockets are closed when it returns (bounded wait)
//
// All I/O of one proxy (both servers, every TCP connection, every upstream exchange) runs on the
// one thread that calls Start.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

struct ldns_struct_pkt;

namespace zorlin::dnsproxy {

// A parsed DNS message that keeps the bytes it was read from, so that forwarding passes on
// exactly what arrived.
class Message {
public:
  // Fails on anything the wire format does not allow, compression loops included.
  static util::Result<Message> Parse(std::vector<std::uint8_t> wire);

  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  const std::vector<std::uint8_t>& Wire() const { return wire_; }
  std::uint16_t Id() const;
  std::size_t QuestionCount() const;
  // One question as "name<TAB>class<TAB>type".
  std::string QuestionText(std::size_t index) const;
  void AppendQuestionText(std::string& out, std::size_t index) const;
  // The whole message as DNS query tools print it: header, flags, counts and sections.
  std::string Text() const;
  void AppendText(std::string& out) const;
  // The UDP payload size the sender's EDNS0 record offers; 0 without one.
  std::uint16_t EdnsUdpSize() const;
  const ldns_struct_pkt* Packet() const { return pkt_; }

private:
  Message(std::vector<std::uint8_t> wire, ldns_struct_pkt* pkt)
      : wire_(std::move(wire)), pkt_(pkt) {}

  std::vector<std::uint8_t> wire_;
  ldns_struct_pkt* pkt_ = nullptr;
};

// %v and %+v of a message: its multi-line text.
void AppendMessageText(std::string& out, const Message& m, bool plus);

// %s of one question of a message: its QuestionText.
struct QuestionOf {
  const Message& message;
  std::size_t index;
};
void AppendMessageText(std::string& out, const QuestionOf& q, bool plus);

// The reply to a request whose exchange with the upstream failed: the request's identifier,
// opcode and (for a standard query) its RD and CD flags, its first question, response code
// SERVFAIL. Not NXDOMAIN: resolvers would cache that the name does not exist.
std::vector<std::uint8_t> FailureReply(const Message& request);

// The upstream client. The dial time-out caps each whole exchange: connecting (TCP), sending and
// the answer wait.
struct Client {
  std::chrono::milliseconds DialTimeout{1000};
};

// How long the proxy waits on its requesters and between its own retries.
struct Timings {
  // A client may keep a connection for several queries; one that goes quiet, or stalls inside a
  // message, gives its slot back.
  std::chrono::milliseconds tcpIdle{8000};
  std::chrono::milliseconds tcpRead{2000};
  // A client that stops reading its answers loses the connection when one answer has waited
  // this long.
  std::chrono::milliseconds tcpWrite{5000};
  // Queries refused for the bound on exchanges in flight are reported at most this often.
  std::chrono::milliseconds refusedReport{1000};
  // Out of descriptors: accepting again at once would spin. The wait doubles from the first
  // span to the longest while accepting keeps failing, and the failures are reported at most
  // once per acceptReport.
  std::chrono::milliseconds acceptRetry{100};
  std::chrono::milliseconds acceptRetryMax{1000};
  std::chrono::milliseconds acceptReport{1000};
  // The kernel had no memory for reading datagrams: reading again at once would spin.
  std::chrono::milliseconds udpRetry{10};
};

// The owner's way to stop a proxy. Cancel is sticky and may come before Start.
class CancelSignal {
public:
  void Cancel();
  bool Cancelled() const;
  // Runs `fn` on Cancel, or at once when already cancelled. After Forget(id) returns, `fn` is
  // not running and never runs.
  std::uint64_t OnCancel(std::function<void()> fn);
  void Forget(std::uint64_t id);

private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// A new signal and the function that cancels it.
std::pair<std::shared_ptr<CancelSignal>, std::function<void()>> WithCancel();

// Exactly one reply to one request; the server that read the request made it.
class ReplyWriter {
public:
  virtual ~ReplyWriter() = default;
  // The outcome is not reported: a requester that went away just misses its answer.
  virtual void WriteMsg(std::vector<std::uint8_t> wire) = 0;
  // Where the reply's work runs: the proxy's I/O thread.
  virtual boost::asio::any_io_executor Executor() = 0;
  // Whether the request came over TCP.
  virtual bool Stream() const { return false; }
};

class DnsProxy {
public:
  DnsProxy(Client client, std::shared_ptr<CancelSignal> ctx, std::string listenAddress,
           std::string nameServerAddress, Timings timings = {});
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;
  ~DnsProxy();

  // Serves UDP and TCP on listenAddress until ctx is cancelled or both servers have failed; a
  // server that cannot listen logs why. Returns once nothing of the proxy runs any more. A proxy
  // runs once: later calls return at once.
  void Start();

  // Called for each request that passed the acceptance test, on the proxy's I/O thread.
  void handleDnsRequest(std::shared_ptr<ReplyWriter> w, Message request);

  // After ctx is cancelled: waits until both listening sockets are closed, so the address can
  // be bound again. False when `timeout` passed first.
  bool WaitReleased(std::chrono::milliseconds timeout);

  // Waits until Start has returned, or never ran because ctx was cancelled first.
  bool WaitEnded(std::chrono::milliseconds timeout);

  // The port both servers listen on once they do (the chosen one for port 0); none when
  // `timeout` passed first or the proxy ended without listening.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds timeout);

  const std::string& listenAddress() const { return listenAddress_; }
  const std::string& nameServerAddress() const { return nameServerAddress_; }

private:
  struct Serving;

  void MarkReleased();

  const Client client_;
  const Timings timings_;
  const std::shared_ptr<CancelSignal> ctx_;
  const std::string listenAddress_;
  const std::string nameServerAddress_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ended_ = false;
  bool listening_ = false;  // some listening socket is open
  std::uint16_t port_ = 0;
  Serving* serving_ = nullptr;  // touched only on the I/O thread
};

// "ip:port" or "[ipv6]:port" split into its parts; an error names the text.
util::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address);

}  // namespace zorlin::dnsproxy
