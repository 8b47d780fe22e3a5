#include "connector/tasks.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "connector/cli.h"
#include "connector/teardown.h"
#include "log/log.h"
#include "metrics/counters.h"

namespace zorlin::connector {

using servicetunnel::SatelliteTunnelConfig;

namespace {

// Waits for the pending tick or an operator's request, whichever comes first, telling `alive`
// on the way. An operator's request to poll now does not move the fixed rhythm: the pending tick
// stays.
bool WaitForPoll(const TaskContext& ctx, Ticker& ticker, std::stop_token stop) {
  TaskClock& clock = *ctx.clock;
  const bool watched = ctx.alive && ctx.alive_period > SteadyClock::duration::zero();
  for (;;) {
    if (watched) ctx.alive();
    auto until = ticker.Next();
    if (watched) until = std::min(until, clock.Now() + ctx.alive_period);
    if (ctx.poll_trigger == nullptr) {
      clock.SleepUntil(until, stop);
    } else if (ctx.poll_trigger->TakeUntil(until, stop, clock)) {
      return true;
    }
    if (stop.stop_requested()) return false;
    const auto now = clock.Now();
    if (now >= ticker.Next()) {
      ticker.Take(now);
      return true;
    }
  }
}

}  // namespace

bool handleConnectorConfig(const TaskContext& ctx, const SatelliteTunnelConfig& config) {
  tunnel::Provider& p = *ctx.provider;
  // The provider keeps this copy as its active configuration and may complete it.
  const auto record = std::make_shared<const SatelliteTunnelConfig>(config);
  // A configuration that cannot work must not cost the tunnel that does: the teardown below
  // would stop every tier's traffic for a set-up that then fails. Checked first, it is refused
  // with the same error and tried again at the next pass, while the running tunnel carries on.
  if (auto checked = p.CheckConnectorConfig(record); !checked) {
    log::Error(checked.error());
    return false;
  }
  util::Status result;
  bool complete = false;
  const ApplyGate* gate = ctx.apply_gate;
  auto stopping = [gate] { return gate != nullptr && gate->Stopping(); };
  auto build = [&] {
    // Whatever the previous configuration left must go first; a failure here is not fatal, the
    // steps below report what really matters.
    (void)doStopNet(&p);

    // A shutdown between steps ends the build there: the teardown after it removes what the
    // steps so far set up.
    result = p.InitIPTables();
    if (result && !stopping()) result = p.CreateWg(1);
    if (result && !stopping()) result = p.SetConnectorConfig(record);
    if (result && !stopping()) result = p.Up(1);
    complete = result && !stopping();
  };
  if (ctx.apply_gate != nullptr && !ctx.apply_gate->RunUnlessStopping(build)) {
    log::Info("shutting down: new connector tunnel configuration not applied");
    return false;
  }
  if (ctx.apply_gate == nullptr) build();
  // A step the shutdown stopped has nothing to report of its own.
  if (!result && result.error().errno_value() != ECANCELED) {
    log::Error(result.error());
    return false;
  }
  if (!complete) {
    log::Info("shutting down: new connector tunnel configuration not applied");
    return false;
  }
  return true;
}

void pingThenReport(const TaskContext& ctx) {
  ctx.provider->PingAccessTiers();
  ctx.report_trigger->TryPut();
}

void pollConfigTask(const TaskContext& ctx, std::stop_token stop) {
  TaskClock& clock = *ctx.clock;
  Ticker ticker(ctx.periods.poll, clock.Now());
  SatelliteTunnelConfig last;
  // The pings after an apply run beside this task: pinging many silent tiers takes minutes, and
  // the next tick or SIGHUP must not wait behind them. The report still waits for its pings. An
  // apply during a ping pass asks for one more pass after it; more requests than that collapse.
  ReportTrigger applied;
  std::jthread after_apply([&ctx, &clock, &applied](std::stop_token worker_stop) {
    while (!worker_stop.stop_requested()) {
      if (applied.TakeUntil(clock.Now() + std::chrono::hours(1), worker_stop, clock)) {
        pingThenReport(ctx);
      }
    }
  });
  for (bool first = true;; first = false) {
    if (!first && !WaitForPoll(ctx, ticker, stop)) return;
    if (stop.stop_requested()) return;

    auto fetched = ctx.command_center->LoadConnectorConfig(ctx.config);
    metrics::Get().PollDone(fetched.has_value(), clock.Now());
    if (!fetched) {
      log::Error(fetched.error());
      // Said once: a daemon that cannot reach its command center at start otherwise looks idle
      // for ten minutes.
      if (first) {
        log::Info("no tunnel until the command center answers: check command_center_url, "
                  "api_key_secret, connector_name and the network; the next try is in %v, "
                  "SIGHUP tries at once",
                  ctx.periods.poll);
      }
      continue;
    }
    if (*fetched == last) {
      log::Info("received same connector tunnel configuration");
      continue;
    }
    log::Info("received new connector tunnel configuration: %s",
              servicetunnel::SanitizeConnectorTunnelConfig(*fetched));
    if (ctx.ssh != nullptr) ctx.ssh->UpdateSSHConfig(fetched->SSHCAPublicKey);
    // What failed (a name that did not resolve in a resolver outage, a busy device, a key the
    // command center fixes) may well work at the next pass: only an applied configuration
    // counts as received, so the next tick or SIGHUP tries again.
    const bool applied_now = handleConnectorConfig(ctx, *fetched);
    metrics::Get().ApplyDone(applied_now);
    if (applied_now) {
      last = std::move(*fetched);
      applied.TryPut();
    } else {
      last = SatelliteTunnelConfig{};
    }
  }
}

void peerStatusReportTask(const TaskContext& ctx, std::stop_token stop) {
  TaskClock& clock = *ctx.clock;
  Ticker ticker(ctx.periods.report, clock.Now());
  for (;;) {
    if (!ctx.report_trigger->TakeUntil(ticker.Next(), stop, clock)) {
      if (stop.stop_requested()) return;
      ticker.Take(clock.Now());
    }
    if (ctx.provider->GetConnectorConfig() == nullptr) continue;

    tunnel::PeerStatusList peers;
    if (auto status = ctx.provider->Status(); status) {
      peers = std::move(*status);
      std::vector<metrics::TierHealth> health;
      for (const auto& peer : peers.value_or(std::vector<servicetunnel::SatellitePeerStatus>{})) {
        health.push_back({peer.AccessTierID, peer.Healthy.value_or(false)});
      }
      metrics::Get().SetTierHealth(std::move(health));
    } else {
      log::Warn(status.error());
    }

    HostInfoResult host = ctx.host_info();
    if (!host.status) log::Error(host.status.error());
    servicetunnel::HostInfo record;
    record.Name = host.name;
    record.IPAddresses = host.addresses;

    auto sent = ctx.command_center->ReportStatus(ctx.config, kVersion, record, peers);
    metrics::Get().reports[sent ? metrics::kSuccess : metrics::kFailure].Add();
    if (!sent) log::Warn(sent.error());
  }
}

void pingTask(const TaskContext& ctx, std::stop_token stop) {
  Ticker ticker(ctx.periods.ping, ctx.clock->Now());
  for (;;) {
    ctx.provider->PingAccessTiers();
    if (!ticker.Wait(*ctx.clock, stop)) return;
  }
}

}  // namespace zorlin::connector
