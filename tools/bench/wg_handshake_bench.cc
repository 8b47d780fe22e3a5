// A peer's data path through the device while a flood of handshake initiations arrives, all in
// memory in this one process: device A seals packets to device B and B opens and delivers them
// on one thread, first alone, then while B is also handed initiations from strangers (valid
// mac1, and mac2 once B has sent that source a cookie) from many IPv6 /64 sources at a fixed
// rate. Each such initiation B admits costs it one Diffie-Hellman before it finds no such peer.
//
//   wg_handshake_bench [--seconds S] [--rate MSGS_PER_S] [--sources N] [--workers W]
//                      [--receive shared|separate] [--worker-nice N]
//
// By default the flood and the data arrive on the one thread, as on a device's receiving
// thread: whatever handshake work that thread does itself is taken from the data. "separate"
// hands the flood in from a thread of its own, which leaves only the device's lock shared.
// Prints one JSON object: the data path's packets per second without and with the flood and
// their ratio, the time B took per data packet (median, 99th percentile, largest) in both, and
// what became of the flood. --workers is how many threads serve B's handshake queue (default:
// one per core but one, as the native device runs them), --worker-nice their niceness (default
// 10, as there).

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wg/device.h"

namespace zorlin::wg {
namespace {

using std::chrono::duration;
using std::chrono::steady_clock;

// Keeps one datagram and one delivered packet: the data thread hands each on at once.
class LastSink : public Sink {
public:
  void SendDatagram(const Endpoint&, Bytes d) override { sent.push_back({d.begin(), d.end()}); }
  void DeliverPacket(Bytes) override { ++delivered; }
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t delivered = 0;
};

class CountingSink : public Sink {
public:
  void SendDatagram(const Endpoint&, Bytes) override { ++datagrams; }
  void DeliverPacket(Bytes) override {}
  std::atomic<std::size_t> datagrams{0};
};

// Whether this build's device queues handshakes for separate threads to serve.
template <class O>
constexpr bool kQueues = requires(O o) { o.queue_handshakes; };

template <class O>
void QueueHandshakes(O& options) {
  if constexpr (kQueues<O>) options.queue_handshakes = true;
}

template <class D>
std::uint64_t QueueFull(const Device& d) {
  if constexpr (requires { D::kHandshakeQueueFull; }) {
    return d.drops(D::kHandshakeQueueFull);
  } else {
    return 0;
  }
}

template <class Dev>
bool Serve(Dev& d, Sink& sink, bool wait) {
  if constexpr (requires { d.ServeHandshake(sink, wait); }) {
    return d.ServeHandshake(sink, wait);
  } else {
    return false;
  }
}

template <class Dev>
void Stop(Dev& d) {
  if constexpr (requires { d.StopHandshakes(); }) d.StopHandshakes();
}

Endpoint V4(const char* a, std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  inet_pton(AF_INET, a, e.address.data());
  e.port = port;
  return e;
}

std::vector<std::uint8_t> Ip4(std::size_t payload) {
  std::vector<std::uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, "10.0.0.1", p.data() + 12);
  inet_pton(AF_INET, "10.0.0.2", p.data() + 16);
  return p;
}

struct Phase {
  double packets_per_second = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};

struct Args {
  double seconds = 3;
  double rate = 20000;
  std::size_t sources = 1000;
  std::size_t workers = std::max(2u, std::thread::hardware_concurrency()) - 1;
  // The flood arrives on the thread that receives the data, as on a device's one receiving
  // thread; else on a thread of its own.
  bool shared_receive = true;
  // The native device runs its handshake threads this much nicer than the data path.
  int worker_nice = 10;
};

// Initiations from many sources at a fixed rate. What falls more than a socket buffer's worth
// behind is lost, as a full receive buffer loses it.
class Flood {
public:
  static constexpr std::size_t kBacklog = 1000;

  Flood(Device& to, const std::array<std::uint8_t, kInitiationSize>& base, const Args& args)
      : to_(to), base_(base), rate_(args.rate), sources_(args.sources) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& s = sources_[i];
      s.from.family = AF_INET6;
      const std::uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0x66, 0x00};
      std::copy(std::begin(prefix), std::end(prefix), s.from.address.begin());
      s.from.address[6] = static_cast<std::uint8_t>(i >> 8);
      s.from.address[7] = static_cast<std::uint8_t>(i);
      s.from.address[15] = 1;
      s.from.port = 40000;
      s.macs.SetPeerPublicKey(to.public_key());
      s.message = base_;
      // A message whose MACs cannot be made is sent as it is and dropped by the device.
      (void)s.macs.AddMacs(s.message, kInitiationMac1Offset, steady_clock::now());
    }
  }

  void Start() { start_ = steady_clock::now(); }

  // Hands the device what is due by now.
  void SendDue() {
    const auto due = static_cast<std::size_t>(
        duration<double>(steady_clock::now() - start_).count() * rate_);
    if (due > due_seen_ + kBacklog) {
      lost += due - kBacklog - due_seen_;
      due_seen_ = due - kBacklog;
    }
    while (due_seen_ < due) {
      SendOne();
      ++due_seen_;
    }
  }

  std::atomic<std::size_t> sent{0}, lost{0}, cookies{0};

private:
  struct Source {
    Endpoint from;
    CookieGenerator macs;
    std::array<std::uint8_t, kInitiationSize> message;
  };

  void SendOne() {
    Source& s = sources_[next_];
    next_ = (next_ + 1) % sources_.size();
    copy_ = s.message;
    to_.HandleInbound(s.from, copy_, sink_);
    ++sent;
    for (auto& d : std::exchange(sink_.sent, {})) {
      const auto reply = ParseCookieReply(d);
      if (!reply || !s.macs.ConsumeReply(*reply, steady_clock::now())) continue;
      ++cookies;
      s.message = base_;
      (void)s.macs.AddMacs(s.message, kInitiationMac1Offset, steady_clock::now());
    }
  }

  Device& to_;
  const std::array<std::uint8_t, kInitiationSize> base_;
  const double rate_;
  std::vector<Source> sources_;
  steady_clock::time_point start_ = steady_clock::now();
  std::size_t due_seen_ = 0;
  std::size_t next_ = 0;
  std::array<std::uint8_t, kInitiationSize> copy_{};
  LastSink sink_;
};

int Run(const Args& args) {
  DeviceOptions b_options;
  QueueHandshakes(b_options);
  Device a({}, {}), b({}, b_options);
  Key ka, kb;
  GeneratePrivate(ka);
  GeneratePrivate(kb);
  a.SetPrivateKey(ka);
  b.SetPrivateKey(kb);
  const Endpoint ea = V4("192.0.2.1", 51820), eb = V4("192.0.2.2", 51820);
  Peer& pb = a.AddPeer(b.public_key());
  Peer& pa = b.AddPeer(a.public_key());
  a.SetEndpoint(pb, eb);
  b.SetEndpoint(pa, ea);
  a.AddAllowedIp(pb, std::vector<std::uint8_t>{10, 0, 0, 2}, 32);
  b.AddAllowedIp(pa, std::vector<std::uint8_t>{10, 0, 0, 1}, 32);

  LastSink sa, sb;
  const auto packet = Ip4(100);
  std::vector<std::uint8_t> storage(Device::kHeadroom + packet.size() + Device::kTailroom);
  const auto send_a = [&] {
    std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
    a.HandleOutbound(storage, packet.size(), sa);
  };
  // The handshake, carried by hand until both sides have a session.
  send_a();
  for (int round = 0; round < 10 && pa.has_session() == false; ++round) {
    for (auto& d : std::exchange(sa.sent, {})) b.HandleInbound(ea, d, sb);
    while (Serve(b, sb, false)) {
    }
    for (auto& d : std::exchange(sb.sent, {})) a.HandleInbound(eb, d, sa);
  }
  for (auto& d : std::exchange(sa.sent, {})) b.HandleInbound(ea, d, sb);
  if (!pb.has_session() || sb.delivered == 0) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }

  // The flood: one stranger's initiation, sent from each source with that source's cookie once
  // it has one.
  Identity stranger;
  Key ks;
  GeneratePrivate(ks);
  stranger.Set(ks);
  PeerKeys keys;
  keys.Compute(stranger, b.public_key(), Key{});
  Handshake hs;
  Initiation init;
  CreateInitiation(stranger, keys, hs, 7, MakeTimestamp(0), init);
  std::array<std::uint8_t, kInitiationSize> base{};
  Serialize(init, base);
  Flood flood(b, base, args);

  const auto data_phase = [&](double seconds, bool with_flood) {
    std::vector<float> took;
    took.reserve(4'000'000);
    const auto start = steady_clock::now();
    const auto end = start + duration<double>(seconds);
    std::size_t delivered_before = sb.delivered;
    auto now = start;
    while (now < end) {
      if (with_flood) flood.SendDue();
      send_a();
      for (auto& d : sa.sent) {
        const auto t0 = steady_clock::now();
        b.HandleInbound(ea, d, sb);
        now = steady_clock::now();
        took.push_back(duration<float, std::micro>(now - t0).count());
      }
      sa.sent.clear();
      sb.sent.clear();
    }
    Phase p;
    p.packets_per_second = static_cast<double>(sb.delivered - delivered_before) /
                           duration<double>(now - start).count();
    std::sort(took.begin(), took.end());
    if (!took.empty()) {
      p.p50_us = took[took.size() / 2];
      p.p99_us = took[took.size() * 99 / 100];
      p.max_us = took.back();
    }
    return p;
  };

  const Phase quiet = data_phase(args.seconds, false);

  flood.Start();
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (!args.shared_receive) {
    flooder = std::thread([&] {
      while (!stop) {
        flood.SendDue();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  CountingSink worker_sink;
  std::vector<std::thread> workers;
  if constexpr (kQueues<DeviceOptions>) {
    for (std::size_t i = 0; i < args.workers; ++i) {
      workers.emplace_back([&] {
        if (args.worker_nice != 0) {
          (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), args.worker_nice);
        }
        while (Serve(b, worker_sink, true)) {
        }
      });
    }
  }
  // A second for the flood to reach its steady state: cookies handed out, load declared.
  const auto warm = steady_clock::now() + std::chrono::seconds(1);
  while (steady_clock::now() < warm) {
    if (args.shared_receive) flood.SendDue();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto strangers_before = b.drops(Drop::kUnknownPeer);
  const auto limited_before = b.drops(Drop::kRateLimited);
  const auto full_before = QueueFull<Drop>(b);
  const auto sent_before = flood.sent.load();
  const auto lost_before = flood.lost.load();
  const auto flood_start = steady_clock::now();
  const Phase flooded = data_phase(args.seconds, args.shared_receive);
  const double flood_seconds = duration<double>(steady_clock::now() - flood_start).count();
  const auto per_s = [&](std::uint64_t n) { return static_cast<double>(n) / flood_seconds; };
  const double strangers = per_s(b.drops(Drop::kUnknownPeer) - strangers_before);
  const double limited = per_s(b.drops(Drop::kRateLimited) - limited_before);
  const double full = per_s(QueueFull<Drop>(b) - full_before);
  const double received = per_s(flood.sent.load() - sent_before);
  const double lost = per_s(flood.lost.load() - lost_before);
  stop = true;
  if (flooder.joinable()) flooder.join();
  Stop(b);
  for (auto& t : workers) t.join();

  std::printf(
      "{\"queued_handshakes\": %s, \"workers\": %zu, \"receive\": \"%s\", \"flood_rate\": %.0f, "
      "\"sources\": %zu,\n"
      " \"quiet\": {\"packets_per_s\": %.0f, \"p50_us\": %.2f, \"p99_us\": %.2f, \"max_us\": %.0f},\n"
      " \"flood\": {\"packets_per_s\": %.0f, \"p50_us\": %.2f, \"p99_us\": %.2f, \"max_us\": %.0f},\n"
      " \"ratio\": %.3f,\n"
      " \"flood_per_s\": {\"received\": %.0f, \"lost_before_receive\": %.0f, "
      "\"diffie_hellman\": %.0f, \"cookie_or_rate_limited\": %.0f, \"queue_full\": %.0f},\n"
      " \"cookies_taken\": %zu}\n",
      kQueues<DeviceOptions> ? "true" : "false",
      kQueues<DeviceOptions> ? args.workers : std::size_t{0},
      args.shared_receive ? "shared" : "separate", args.rate, args.sources,
      quiet.packets_per_second, quiet.p50_us, quiet.p99_us, quiet.max_us,
      flooded.packets_per_second, flooded.p50_us, flooded.p99_us, flooded.max_us,
      flooded.packets_per_second / quiet.packets_per_second, received, lost, strangers, limited,
      full, flood.cookies.load());
  return 0;
}

}  // namespace
}  // namespace zorlin::wg

int main(int argc, char** argv) {
  zorlin::wg::Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--seconds") {
      args.seconds = std::atof(value);
    } else if (flag == "--rate") {
      args.rate = std::atof(value);
    } else if (flag == "--sources") {
      args.sources = static_cast<std::size_t>(std::atoll(value));
    } else if (flag == "--worker-nice") {
      args.worker_nice = std::atoi(value);
    } else if (flag == "--receive") {
      args.shared_receive = std::string(value) != "separate";
    } else if (flag == "--workers") {
      args.workers = static_cast<std::size_t>(std::atoll(value));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rate N] [--sources N] [--workers N]\n"
                   "       [--receive shared|separate] [--worker-nice N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (args.sources == 0 || args.sources > 65536) {
    std::fprintf(stderr, "--sources: 1 to 65536\n");
    return 2;
  }
  return zorlin::wg::Run(args);
}
