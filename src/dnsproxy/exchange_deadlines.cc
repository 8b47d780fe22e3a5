// The deadlines of the exchanges with the name server, on one timer.

#include <chrono>
#include <memory>

#include "dnsproxy/serving.h"
#include "dnsproxy/upstream_exchange.h"

namespace zorlin::dnsproxy {

void DnsProxy::Serving::Expect(const std::shared_ptr<Exchange>& x) {
  x->deadline = std::chrono::steady_clock::now() + client.DialTimeout;
  x->pos = exchanges.insert(exchanges.end(), x);
  x->expected = true;
  ArmDeadlines();
}

void DnsProxy::Serving::Unexpect(Exchange& x) {
  if (!x.expected) return;
  x.expected = false;
  exchanges.erase(x.pos);
}

void DnsProxy::Serving::ArmDeadlines() {
  // An armed timer is never later than the earliest deadline, as later exchanges only add later
  // ones; when it fires early because that exchange is gone it arms itself again.
  if (deadlineArmed || exchanges.empty() || stopping) return;
  deadlineArmed = true;
  deadlineTimer.expires_at(exchanges.front()->deadline);
  deadlineTimer.async_wait([this](const boost::system::error_code& ec) {
    deadlineArmed = false;
    if (ec || stopping) return;
    OnDeadlines();
  });
}

void DnsProxy::Serving::OnDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  while (!exchanges.empty() && exchanges.front()->deadline <= now) {
    auto x = exchanges.front();
    x->Finish(util::Fail("i/o timeout"));
  }
  ArmDeadlines();
}

}  // namespace zorlin::dnsproxy
