// Queries per second and latency through the DNS proxy against the same fast upstream queried
// directly, all on loopback in this one process:
//
//   client --UDP--> 127.0.0.53:P (proxy) --UDP--> 127.0.0.54:Q (echo upstream)
//   client --UDP-------------------------------> 127.0.0.54:Q
//
// The client keeps a fixed number of queries outstanding on one socket. One run, no warm-up
// beyond a few hundred queries; numbers vary with the machine's load.
//
//   dns_bench [queries] [outstanding]
//
// Two more modes serve the pieces separately, so that an outside load generator (dns-compare
// runs dnsperf) can drive them; each runs until SIGTERM or SIGINT, or at most `seconds`:
//
//   dns_bench upstream IP:PORT [seconds]              a fast upstream answering every query
//   dns_bench serve LISTEN UPSTREAM [LOGDIR|-] [seconds] [METRICS|-]
//                                                     the proxy; with LOGDIR it logs into
//                                                     LOGDIR/connector.log as the daemon does;
//                                                     with METRICS (IP:PORT) it serves the
//                                                     daemon's metrics endpoint there as well

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dnsproxy/dns_proxy.h"
#include "log/log.h"
#include "metrics/exposition.h"
#include "metrics/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorlin::dnsproxy::Client;
using zorlin::dnsproxy::DnsProxy;
using zorlin::dnsproxy::WithCancel;

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Answers every query at once with the query itself, response flag set.
class EchoUpstream {
public:
  EchoUpstream() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Addr("127.0.0.54", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

private:
  void Run() {
    std::vector<std::uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buf[2] |= 0x80;
      ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<std::uint8_t> Query(std::uint16_t id) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id & 0xFF),
                                 0x01,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  for (const char* label : {"www", "example", "com"}) {
    m.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    m.insert(m.end(), label, label + std::strlen(label));
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

struct Result {
  double qps = 0;
  double median_us = 0;
  double p99_us = 0;
  int lost = 0;
};

Result Measure(const char* ip, std::uint16_t port, int total, int window) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto to = Addr(ip, port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<Clock::time_point> sent(65536);
  std::vector<bool> pending(65536, false);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(total));
  int next = 0;
  int outstanding = 0;
  int lost = 0;
  auto send_one = [&] {
    const auto id = static_cast<std::uint16_t>(next++);
    const auto q = Query(id);
    sent[id] = Clock::now();
    pending[id] = true;
    ::send(fd, q.data(), q.size(), 0);
    ++outstanding;
  };
  const auto t0 = Clock::now();
  while (next < total && outstanding < window) send_one();
  std::vector<std::uint8_t> buf(4096);
  auto last_progress = Clock::now();
  while (outstanding > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      // Whatever has not come back within a second is lost; go on with fresh queries.
      if (Clock::now() - last_progress > std::chrono::seconds(1)) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
          if (pending[i]) {
            pending[i] = false;
            ++lost;
            --outstanding;
          }
        }
        while (next < total && outstanding < window) send_one();
        last_progress = Clock::now();
      }
      continue;
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 12) continue;
    const auto id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
    if (!pending[id]) continue;
    pending[id] = false;
    --outstanding;
    last_progress = Clock::now();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(last_progress - sent[id]).count());
    if (next < total) send_one();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  Result r;
  r.lost = lost;
  r.qps = static_cast<double>(latencies.size()) / secs;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.median_us = latencies[latencies.size() / 2];
    r.p99_us = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

void Print(const char* name, const Result& r) {
  std::printf("%-26s %10.0f q/s   median %8.1f us   p99 %8.1f us   lost %d\n", name, r.qps,
              r.median_us, r.p99_us, r.lost);
}

Result ThroughProxy(std::uint16_t upstream, int total, int window) {
  auto [ctx, stop] = WithCancel();
  auto proxy = std::make_shared<DnsProxy>(Client{}, ctx, "127.0.0.53:0",
                                          "127.0.0.54:" + std::to_string(upstream));
  std::thread t([proxy] { proxy->Start(); });
  const auto port = proxy->WaitListening(std::chrono::seconds(5)).value_or(0);
  Measure("127.0.0.53", port, 500, window);
  const Result r = Measure("127.0.0.53", port, total, window);
  stop();
  proxy->WaitReleased(std::chrono::seconds(5));
  t.join();
  return r;
}

// Blocks SIGTERM and SIGINT in every thread started from here on, so that WaitForStop alone
// takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void WaitForStop(const sigset_t& set, int seconds) {
  timespec limit{seconds, 0};
  sigtimedwait(&set, nullptr, &limit);
}

bool ParseAddress(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = Addr(text.substr(0, colon).c_str(), static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return out.sin_addr.s_addr != 0;
}

// The same upstream for every contender: one thread, batches of datagrams per system call, and
// for a plain query an answer with one A record (192.0.2.1) behind the question, as an
// authoritative server would give; anything else comes back as it was, response flag set.
int ServeUpstream(const std::string& address, int seconds) {
  sockaddr_in a{};
  if (!ParseAddress(address, a)) {
    std::fprintf(stderr, "bad address %s\n", address.c_str());
    return 2;
  }
  const sigset_t stop_set = StopSignals();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    constexpr int kBatch = 64;
    constexpr std::size_t kSize = 4096;
    std::vector<std::uint8_t> bufs(kBatch * kSize);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_in, kBatch> peers{};
    static constexpr std::uint8_t kRecord[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs.data() + i * kSize, kSize - sizeof kRecord};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      }
      const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) {
        std::uint8_t* m = bufs.data() + i * kSize;
        std::size_t len = msgs[i].msg_len;
        if (len >= 12) {
          m[2] |= 0x84;  // response, authoritative
          const bool plain = m[4] == 0 && m[5] == 1 && m[6] == 0 && m[7] == 0 && m[8] == 0 &&
                             m[9] == 0 && m[10] == 0 && m[11] == 0;
          if (plain) {
            m[7] = 1;
            std::memcpy(m + len, kRecord, sizeof kRecord);
            len += sizeof kRecord;
          }
        }
        iovs[i].iov_len = len;
      }
      ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    }
  });
  std::printf("upstream listening on %s\n", address.c_str());
  std::fflush(stdout);
  WaitForStop(stop_set, seconds);
  stop = true;
  worker.join();
  ::close(fd);
  return 0;
}

// The daemon's endpoint over the same counters the proxy bumps, with what a scrape reads of the
// process; no tunnel.
std::unique_ptr<zorlin::metrics::Server> StartMetrics(const std::string& address) {
  namespace metrics = zorlin::metrics;
  auto listen = metrics::ParseListenAddress(address);
  if (!listen) {
    std::fprintf(stderr, "%s\n", listen.error().message().c_str());
    return nullptr;
  }
  metrics::Sources sources;
  sources.version = "bench";
  sources.process = [] { return metrics::ReadProcessFacts(); };
  auto exposition = std::make_shared<metrics::Exposition>(metrics::Get(), std::move(sources));
  metrics::ServerSettings settings;
  settings.listen = *listen;
  settings.metrics = [exposition] { return exposition->Render(); };
  settings.readiness = [] { return metrics::Verdict{true, "ready"}; };
  auto server = metrics::Server::Start(std::move(settings));
  if (!server) {
    std::fprintf(stderr, "metrics endpoint: %s\n", server.error().message().c_str());
    return nullptr;
  }
  return std::move(*server);
}

int ServeProxy(const std::string& listen, const std::string& upstream, const std::string& logdir,
               int seconds, const std::string& metrics_address) {
  const sigset_t stop_set = StopSignals();
  std::unique_ptr<zorlin::metrics::Server> metrics;
  if (!metrics_address.empty()) {
    metrics = StartMetrics(metrics_address);
    if (!metrics) return 1;
  }
  int console = -1;
  if (logdir.empty()) {
    zorlin::log::Close();
  } else {
    // The daemon's set-up with the console sink silenced: the file sink is what it ships with.
    zorlin::log::LogPaths paths;
    paths.directory = logdir;
    paths.rotation.file = std::filesystem::path(logdir) / "connector.log";
    console = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    paths.console_fd = console;
    zorlin::log::setupLogging(true, paths);
  }
  auto [ctx, stop] = WithCancel();
  auto proxy = std::make_shared<DnsProxy>(Client{}, ctx, listen, upstream);
  std::thread t([proxy] { proxy->Start(); });
  if (!proxy->WaitListening(std::chrono::seconds(5))) {
    std::fprintf(stderr, "proxy is not listening on %s\n", listen.c_str());
    stop();
    t.join();
    return 1;
  }
  std::printf("proxy listening on %s, forwarding to %s, logging %s, metrics %s\n", listen.c_str(),
              upstream.c_str(), logdir.empty() ? "off" : logdir.c_str(),
              metrics_address.empty() ? "off" : metrics_address.c_str());
  std::fflush(stdout);
  WaitForStop(stop_set, seconds);
  stop();
  t.join();
  zorlin::log::Close();
  if (console >= 0) ::close(console);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "upstream") {
    return ServeUpstream(argv[2], argc > 3 ? std::atoi(argv[3]) : 300);
  }
  if (argc > 3 && std::string(argv[1]) == "serve") {
    const std::string logdir = argc > 4 ? argv[4] : "";
    const std::string metrics = argc > 6 ? argv[6] : "";
    return ServeProxy(argv[2], argv[3], logdir == "-" ? "" : logdir,
                      argc > 5 ? std::atoi(argv[5]) : 300, metrics == "-" ? "" : metrics);
  }
  const int total = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 32;
  EchoUpstream upstream;

  Measure("127.0.0.54", upstream.Port(), 500, window);
  const Result direct = Measure("127.0.0.54", upstream.Port(), total, window);

  // The daemon logs three lines with two message texts for every query; first without logging
  // to see the forwarding itself, then into a log file as the daemon runs.
  zorlin::log::Close();
  const Result quiet = ThroughProxy(upstream.Port(), total, window);

  const auto dir =
      std::filesystem::temp_directory_path() / ("dns-bench-" + std::to_string(::getpid()));
  zorlin::log::LogPaths paths;
  paths.directory = dir;
  paths.rotation.file = dir / "connector.log";
  paths.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  zorlin::log::setupLogging(true, paths);
  const Result logged = ThroughProxy(upstream.Port(), total, window);
  zorlin::log::Close();
  ::close(paths.console_fd);
  std::filesystem::remove_all(dir);

  std::printf("%d queries, %d outstanding, UDP on loopback\n", total, window);
  Print("direct to upstream", direct);
  Print("proxy, logging off", quiet);
  Print("proxy, logging to file", logged);
  std::printf("proxy/direct throughput: %.2f (logging off), %.2f (logging on)\n",
              quiet.qps / direct.qps, logged.qps / direct.qps);
  return 0;
}
