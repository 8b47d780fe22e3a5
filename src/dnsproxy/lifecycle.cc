// A proxy's life: its servers set up on Start, served on the calling thread, and shut down on
// cancellation, with the waits its owner uses to follow it.

#include "dnsproxy/dns_proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dnsproxy/serving.h"
#include "dnsproxy/tcp_connection.h"
#include "dnsproxy/upstream_exchange.h"
#include "dnsproxy/wire_buffers.h"
#include "log/log.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

util::Result<asio::ip::address> ParseIP(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return util::Errorf("invalid IP address %q", host);
  return a;
}

}  // namespace

void DnsProxy::Serving::Shutdown() {
  if (stopping) return;
  stopping = true;
  refusedTimer.cancel();
  ReportRefused();
  boost::system::error_code ignored;
  udpSocket.close(ignored);
  acceptor.close(ignored);
  acceptRetry.cancel();
  udpRetry.cancel();
  proxy.MarkReleased();
  for (const auto& c : std::vector(conns.begin(), conns.end())) c->Close();
  deadlineTimer.cancel();
  idleUpstream.clear();
  for (const auto& x : std::vector(exchanges.begin(), exchanges.end())) {
    x->Finish(util::Fail("proxy stopped"));
  }
}

// ---- DnsProxy ----

DnsProxy::DnsProxy(Client client, std::shared_ptr<CancelSignal> ctx, std::string listenAddress,
                   std::string nameServerAddress, Timings timings)
    : client_(client),
      timings_(timings),
      ctx_(std::move(ctx)),
      listenAddress_(std::move(listenAddress)),
      nameServerAddress_(std::move(nameServerAddress)) {}

DnsProxy::~DnsProxy() = default;

void DnsProxy::MarkReleased() {
  std::lock_guard lock(mu_);
  listening_ = false;
  changed_.notify_all();
}

void DnsProxy::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  Serving s(*this, client_, timings_);
  if (auto hp = SplitHostPort(nameServerAddress_); hp) {
    if (auto ip = ParseIP(hp->first); ip) {
      s.upstream = udp::endpoint(*ip, hp->second);
    } else {
      s.upstream = util::Fail(ip.error());
    }
  } else {
    s.upstream = util::Fail(hp.error());
  }

  util::Status udpUp = util::Fail("not started");
  util::Status tcpUp = util::Fail("not started");
  {
    // Binding and the cancellation check under one lock: a stop that came first keeps the port
    // unbound, one that comes after finds listening_ set and waits for the release.
    std::unique_lock lock(mu_);
    if (ctx_->Cancelled()) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    auto hp = SplitHostPort(listenAddress_);
    util::Result<asio::ip::address> ip = util::Fail("");
    if (hp) {
      ip = ParseIP(hp->first);
    } else {
      ip = util::Fail(hp.error());
    }
    if (!ip) {
      udpUp = util::Errorf("listen udp %s: %s", listenAddress_, ip.error());
      tcpUp = util::Errorf("listen tcp %s: %s", listenAddress_, ip.error());
    } else {
      std::uint16_t port = hp->second;
      udpUp = s.ListenUdp(*ip, port);
      // With port 0 both servers share the port the first one got.
      if (udpUp && port == 0) port = s.udpSocket.local_endpoint().port();
      if (!udpUp) udpUp = util::Errorf("listen udp %s: %s", listenAddress_, udpUp.error());
      tcpUp = s.ListenTcp(*ip, port);
      if (!tcpUp) tcpUp = util::Errorf("listen tcp %s: %s", listenAddress_, tcpUp.error());
      if (tcpUp && port == 0) port = s.acceptor.local_endpoint().port();
      port_ = port;
    }
    listening_ = udpUp.has_value() || tcpUp.has_value();
    changed_.notify_all();
  }
  if (!udpUp) log::Error(udpUp.error());
  if (!tcpUp) log::Error(tcpUp.error());

  if (udpUp || tcpUp) {
    serving_ = &s;
    if (udpUp) s.ReceiveUdp();
    if (tcpUp) s.Accept();
    const std::uint64_t hook = ctx_->OnCancel([&s] { asio::post(s.io, [&s] { s.Shutdown(); }); });
    s.io.run();
    ctx_->Forget(hook);
    serving_ = nullptr;
  }

  std::lock_guard lock(mu_);
  listening_ = false;
  ended_ = true;
  changed_.notify_all();
}

void DnsProxy::handleDnsRequest(std::shared_ptr<ReplyWriter> w, Message request) {
  // The question texts are costly next to forwarding itself and would be made even with nobody
  // taking info lines.
  auto log_request = [](const Message& m) {
    if (!log::Enabled(log::Level::INFO)) return;
    log::Info("request=%+v, question len=%d", m, m.QuestionCount());
    for (std::size_t i = 0; i < m.QuestionCount(); ++i) {
      log::Info("question string=%s", QuestionOf{m, i});
    }
  };
  if (!serving_) {
    log_request(request);
    w->WriteMsg(FailureReply(request));
    return;
  }
  auto req = std::allocate_shared<Message>(serving_->PoolAllocator<Message>(), std::move(request));
  // A failed exchange is not logged: the requester's SERVFAIL is the whole report.
  serving_->Forward(req, std::move(w), [](ReplyWriter& to, const Message& q,
                                          util::Result<Answer> r) {
    if (r) {
      to.WriteMsg(CopyToWireBuffer(r->message.Wire()));
      log::Info("in=%+v, rtt=%v", r->message, r->rtt);
    } else {
      to.WriteMsg(FailureReply(q));
    }
  });
  // The query is on its way before its lines are made. They still come before the answer's: the
  // answer is handled on this thread, after this returns.
  log_request(*req);
}

bool DnsProxy::WaitReleased(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return !listening_; });
}

bool DnsProxy::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [this] { return ended_ || (!started_ && ctx_->Cancelled()); });
}

std::optional<std::uint16_t> DnsProxy::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return listening_ || ended_; });
  if (listening_) return port_;
  return std::nullopt;
}

}  // namespace zorlin::dnsproxy
