#include "connector/main.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "connector/cli.h"
#include "connector/config.h"
#include "connector/command_center.h"
#include "connector/host_info.h"
#include "connector/metrics_endpoint.h"
#include "connector/notify.h"
#include "connector/schedule.h"
#include "connector/tasks.h"
#include "connector/teardown.h"
#include "sshd/server.h"
#include "tunnel/kernel_mode.h"
#include "tunnel/provider.h"
#include "log/log.h"
#include "log/panic.h"
#include "util/outside_text.h"
#include "web/key_pair.h"
#include "web/server.h"

namespace zorlin::connector {

namespace {

void Write(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Closes logging as the very last step of every way out once logging is set up.
struct LoggingScope {
  ~LoggingScope() { log::Close(); }
};

// Hands each new configuration's CA key to the example SSH service.
class SSHService : public SSHConfigReceiver {
public:
  explicit SSHService(sshd::Server* server) : server_(server) {}
  void UpdateSSHConfig(const std::string& ca_public_key) override {
    server_->UpdateSSHConfig(ca_public_key);
  }

private:
  sshd::Server* server_;
};

// The provider on the devices this host offers: userspace ones when the kernel has no WireGuard.
util::Result<std::unique_ptr<tunnel::Provider>> NewProviderFor(bool userspace) {
  auto made = tunnel::NewProvider();
  if (made && userspace) (*made)->SetUserMode();
  return made;
}

int StopNet(bool userspace) {
  log::Info("running stop-net");
  // Its one failure, a provider that cannot be made, is logged where it is met.
  (void)doStopNet(nullptr, [userspace] { return NewProviderFor(userspace); });
  return 0;
}

// Starts a long-running task; a fault escaping it ends the process through the crash guard.
template <class F>
void StartTask(F body) {
  std::thread([body = std::move(body)]() mutable { log::RunGuarded(body); }).detach();
}

// The signals stay blocked in every thread from process start; the first SIGINT or SIGTERM that
// arrives here starts the shutdown, later ones stay pending and are ignored. SIGHUP asks the poll
// task for a pass now, so an operator need not wait for the next tick to pick up a change.
int WaitForShutdownSignal(ReportTrigger* poll_trigger) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    log::Info("SIGHUP: polling the command center now");
    poll_trigger->TryPut();
  }
}

// Every open connection of the example services costs a descriptor; with the soft limit at the
// hard one, a flood of idle clients meets the services' own caps long before the tunnel, the DNS
// proxy or the command-center client run short.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    log::Warn("could not raise the open file limit to %d: %s", lim.rlim_max, util::ErrnoText(errno));
}

// A test hook, not a setting: ZORLIN_CONNECTOR_POLL_SECONDS=N (1 to 600) polls the command
// center every N seconds instead of every 600, so that an end-to-end test can watch readiness
// lapse after two poll periods and come back without waiting twenty minutes. A service has no
// business setting it, so it is logged whenever it is set.
constexpr std::string_view kPollSecondsVariable = "ZORLIN_CONNECTOR_POLL_SECONDS";

void PollPeriodForTests(TaskPeriods& periods) {
  const char* text = std::getenv(std::string(kPollSecondsVariable).c_str());
  if (text == nullptr) return;
  const std::string_view value(text);
  int seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 600) {
    log::Error("%s must be a whole number of seconds from 1 to 600, not %q: polling every 600s",
               kPollSecondsVariable, util::Outside(value));
    return;
  }
  periods.poll = std::chrono::seconds(seconds);
  log::Warn("%s: polling the command center every %ds instead of every 600s (a test setting)",
            kPollSecondsVariable, seconds);
}

util::Result<std::unique_ptr<web::Server>> NewWebServer(const Config& config) {
  auto cert = web::ReadSettingFile(std::string(web::kCertFile));
  if (!cert) return util::Fail(cert.error());
  auto key = web::ReadSettingFile(std::string(web::kKeyFile));
  if (!key) return util::Fail(key.error());
  return web::NewServer(config.ConnectorName, *cert, *key);
}

int Daemon(bool userspace) {
  RaiseDescriptorLimit();
  log::Info("Zorlin Connector %s", kVersion);
  auto config = loadConfig();
  if (!config) {
    log::Error(config.error());
    // A first start usually fails here; the error alone does not say what the file must hold.
    log::Info("the connector needs %s with command_center_url, api_key_secret and connector_name "
              "filled in: fix it, then start the connector again",
              std::string(kConfigPath));
    return 0;
  }
  log::Info("parameter values: %+v", SanitizeConfig(*config));
  if (HoldsExampleValues(*config)) {
    log::Warn("%s still holds the example values: put in the command center's URL, the "
              "connector's API key and its name, then restart the connector",
              std::string(kConfigPath));
  }

  auto made = NewProviderFor(userspace);
  if (!made) {
    log::Error(made.error());
    return 0;
  }
  // Lives for the rest of the process: the tasks are never joined and may still use it while
  // the exit steps run.
  tunnel::Provider* provider = made->release();
  if (provider->IsUserMode()) {
    log::Info("working in wireguard userspace mode");
  } else {
    log::Info("working in wireguard kernel mode");
  }
  struct CloseProvider {
    tunnel::Provider* p;
    ~CloseProvider() { (void)p->Close(); }
  } close_provider{provider};

  // The web service first, then the SSH service: a failure to create the SSH service leaves the
  // web service's task running until the process ends.
  if (!config->DisableExampleServices) {
    auto web_server = NewWebServer(*config);
    if (!web_server) {
      log::Error(web_server.error());
      return 0;
    }
    // Serves for the life of the process; nothing stops it.
    StartTask([server = web_server->release()] {
      if (auto s = server->ServerStart(); !s) log::Error(s.error());
    });
  }

  SSHConfigReceiver* ssh = nullptr;
  if (!config->DisableExampleServices) {
    auto made_ssh = sshd::Server::NewServer(config->ConnectorName);
    if (!made_ssh) {
      log::Error(made_ssh.error());
      return 0;
    }
    // Serves for the rest of the process, like the tasks.
    sshd::Server* server = made_ssh->release();
    StartTask([server] {
      if (auto s = server->Start(); !s) log::Error(s.error());
    });
    ssh = new SSHService(server);
  }

  // Shared with the tasks, which are never joined: kept for the life of the process.
  TaskContext ctx;
  ctx.config = *config;
  ctx.provider = provider;
  ctx.command_center = new HttpCommandCenter();
  ctx.ssh = ssh;
  ctx.report_trigger = new ReportTrigger();
  ctx.poll_trigger = new ReportTrigger();
  ctx.apply_gate = new ApplyGate();
  ctx.host_info = HostInfo;
  PollPeriodForTests(ctx.periods);
  // Twice per timeout, so that one late wake-up does not cost a restart.
  ctx.alive = NotifyAlive;
  ctx.alive_period = WatchdogTimeout() / 2;

  StartTask([ctx] { pollConfigTask(ctx); });
  StartTask([ctx] { peerStatusReportTask(ctx); });
  StartTask([ctx] { pingTask(ctx); });

  struct StopNetOnExit {
    tunnel::Provider* p;
    ApplyGate* gate;
    ~StopNetOnExit() {
      // Cuts an apply that is building short and waits for it; any later one finds the gate
      // closed.
      auto no_applies = gate->Stop(p);
      if (auto s = doStopNet(p); !s) log::Error(s.error());
    }
  } stop_net_on_exit{provider, ctx.apply_gate};

  // Off unless the configuration file asks for it; kept until the process ends.
  [[maybe_unused]] auto metrics_endpoint = StartMetricsEndpoint(provider, ctx.periods.poll);

  NotifyReady();
  WaitForShutdownSignal(ctx.poll_trigger);
  NotifyStopping();
  log::Info("shutting down connector");
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.run) {
    // The usage text goes out before the repeated message, as an operator reads them.
    Write(stderr, parsed.err);
    Write(stdout, parsed.out);
    return parsed.exit_code;
  }

  const bool stop_net = *parsed.run == RunKind::kStopNet;
  log::setupLogging(/*rotate=*/!stop_net);
  LoggingScope logging;

  // Why the probe failed does not matter: without an answer, userspace devices still work.
  auto kernel = tunnel::IsKernelModeSupported();
  const bool userspace = !kernel || !*kernel;

  return stop_net ? StopNet(userspace) : Daemon(userspace);
}

}  // namespace zorlin::connector
