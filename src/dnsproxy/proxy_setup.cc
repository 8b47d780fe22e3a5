#include "dnsproxy/proxy_setup.h"

#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/panic.h"
#include "util/message_format.h"

namespace zorlin::dnsproxy {

namespace {

// The proxy's thread. Whoever drops the last reference without stopping it stops it.
class ProxyTask {
public:
  ProxyTask(std::shared_ptr<DnsProxy> proxy, std::function<void()> cancel,
            std::chrono::milliseconds wait)
      : proxy_(std::move(proxy)), cancel_(std::move(cancel)), wait_(wait) {
    thread_ = log::Go([p = proxy_] { p->Start(); });
  }
  ProxyTask(const ProxyTask&) = delete;
  ProxyTask& operator=(const ProxyTask&) = delete;
  ~ProxyTask() { Stop(); }

  void Stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    cancel_();
    if (!proxy_->WaitReleased(wait_)) {
      log::Error("DNS proxy on %s did not release its sockets within %v", proxy_->listenAddress(),
                 wait_);
    }
    // Once released, Start only has its cancelled exchanges to unwind; a thread that is still
    // busy after the wait keeps the proxy alive by itself.
    if (proxy_->WaitEnded(wait_)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

private:
  std::mutex mu_;
  std::shared_ptr<DnsProxy> proxy_;
  std::function<void()> cancel_;
  std::chrono::milliseconds wait_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace

void RunningProxy::Stop() {
  if (dnsProxyCancel) dnsProxyCancel();
  dnsProxy.reset();
  dnsProxyCancel = nullptr;
}

util::Result<RunningProxy> ReplaceDnsProxy(const std::optional<std::string>& tunnelAddress,
                                           RunningProxy& current, const SetUpOptions& options) {
  if (!tunnelAddress) return util::Fail("empty connector config");
  auto servers = getNameServers(options.resolvConf);
  if (!servers) return util::Fail(servers.error());
  if (servers->empty()) return util::Fail("no DNS servers found");

  const std::string listen = util::Sprintf("%s:%s", *tunnelAddress, options.listenPort);
  const std::string upstream = util::Sprintf("%s:%s", servers->front(), options.upstreamPort);

  // The old servers must have let go of port 53 before the new ones bind it, or the new proxy
  // would fail to listen and leave the tunnel without DNS.
  current.Stop();

  auto [ctx, cancel] = WithCancel();
  auto proxy = std::make_shared<DnsProxy>(Client{std::chrono::seconds(1)}, ctx, listen, upstream);
  auto task = std::make_shared<ProxyTask>(proxy, std::move(cancel), options.releaseWait);
  RunningProxy next;
  next.dnsProxy = std::move(proxy);
  next.dnsProxyCancel = [task] { task->Stop(); };
  return next;
}

}  // namespace zorlin::dnsproxy
