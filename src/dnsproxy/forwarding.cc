// A request's way from the server that read it to the name server: the acceptance test, the
// handler, the bound on exchanges in flight and the report of queries refused for it.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dnsproxy/admission.h"
#include "dnsproxy/serving.h"
#include "dnsproxy/upstream_exchange.h"
#include "log/log.h"
#include "metrics/counters.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

// Dispatch sends each datagram or TCP message through Admit: an admitted request is counted by
// transport and handed to the proxy's handler, a rejected one gets the reply Admit built, and one
// with neither is counted as malformed and dropped. Forward starts an exchange with the name
// server, or calls done with a failure and counts its SERVFAIL cause. inFlight bounds exchanges at
// kMaxExchanges; refusals for that bound add to refused, which one timer logs at most once per
// refusedReport span.
void DnsProxy::Serving::Dispatch(std::vector<std::uint8_t> wire, std::shared_ptr<ReplyWriter> w) {
  Admission a = Admit(std::move(wire));
  if (a.request) {
    metrics::Get().dns_queries[w->Stream() ? metrics::kTcp : metrics::kUdp].Add();
    proxy.handleDnsRequest(std::move(w), std::move(*a.request));
  } else if (!a.reply.empty()) {
    w->WriteMsg(std::move(a.reply));
  } else {
    metrics::Get().dns_malformed_dropped.Add();
  }
}

void DnsProxy::Serving::Forward(std::shared_ptr<const Message> request,
                                std::shared_ptr<ReplyWriter> w, Outcome done) {
  metrics::Counters& m = metrics::Get();
  // Every early return still calls done, so the writer gets its one reply, a SERVFAIL through the
  // handler's outcome.
  if (stopping) {
    m.dns_servfails[metrics::kUpstreamFailure].Add();
    done(*w, *request, util::Fail("proxy stopped"));
    return;
  }
  // upstream holds the name-server endpoint or the error from parsing nameServerAddress; with an
  // error, every request fails with that text.
  if (!upstream) {
    m.dns_servfails[metrics::kUpstreamFailure].Add();
    done(*w, *request, util::Fail(upstream.error()));
    return;
  }
  if (inFlight >= kMaxExchanges) {
    m.dns_servfails[metrics::kInFlightBound].Add();
    NoteRefused();
    done(*w, *request, util::Fail("too many exchanges in flight"));
    return;
  }
  // Read before w is moved into the exchange, which leaves w empty.
  const bool stream = w->Stream();
  auto x = std::allocate_shared<Exchange>(PoolAllocator<Exchange>(), *this, std::move(request),
                                          std::move(w), done);
  ++inFlight;
  if (stream) {
    x->RunStream();
  } else {
    x->Run();
  }
}

void DnsProxy::Serving::NoteRefused() {
  ++refused;
  // Only the first refusal in a span arms the timer; later ones only add to refused.
  if (refusedReportArmed) return;
  refusedReportArmed = true;
  refusedTimer.expires_after(timings.refusedReport);
  refusedTimer.async_wait([this](const boost::system::error_code& ec) {
    refusedReportArmed = false;
    // A cancelled wait sets ec, so this reports nothing; Shutdown cancels the timer and then calls
    // ReportRefused itself.
    if (!ec) ReportRefused();
  });
}

void DnsProxy::Serving::ReportRefused() {
  if (refused == 0) return;
  log::Warn("answered %d queries with SERVFAIL: %d queries were already waiting for the name "
            "server",
            refused, kMaxExchanges);
  refused = 0;
}

}  // namespace zorlin::dnsproxy
