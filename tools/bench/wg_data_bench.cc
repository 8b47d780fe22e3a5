// Whether the device's costs grow with the number of configured peers.
//
//   wg_data_bench [peers] [packets] [rounds]      (defaults 1000, 200000, 5)
//
// Data path: two devices wired together in memory, each with one peer carrying traffic and
// peers-1 idle ones (endpoint, one /32 each); a packet goes A to B and one B to A through
// Prepare, Seal/Open and Finish, all on this thread. Rounds alternate one configured peer and
// `peers` of them; the medians and their ratio are printed, for small and full-size packets.
//
// Handshakes: one hub device with `peers` peers and as many client devices in memory; every
// client sends a packet at once and the datagrams are carried until every session on both
// sides is up. Times are this thread's CPU time. Prints the time that took and the heap the hub's peers cost (mallinfo2), when
// configured and after the handshakes. The hub's under-load threshold is raised above the
// number of clients: the clock is fake and stands still, so cookies would otherwise be asked.

#include <arpa/inet.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "wg/device.h"

namespace {

using namespace zorlin::wg;

// This thread's CPU time: the machine is shared, and time spent waiting for a core is not the
// device's cost.
double CpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct FakeTime {
  Instant now = Instant{} + std::chrono::hours(1);
  DeviceClock ForDevice() {
    return DeviceClock{[this] { return now; }, [this] { return 1700000000LL * 1000000000LL; }};
  }
};

Endpoint V4(std::uint32_t host, std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  const std::uint32_t n = htonl(host);
  std::memcpy(e.address.data(), &n, 4);
  e.port = port;
  return e;
}

std::array<std::uint8_t, 4> Inner(std::uint32_t host) {
  std::array<std::uint8_t, 4> a;
  const std::uint32_t n = htonl(host);
  std::memcpy(a.data(), &n, 4);
  return a;
}

std::vector<std::uint8_t> Ip4(std::uint32_t src, std::uint32_t dst, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  const auto s = Inner(src), d = Inner(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

struct Datagram {
  Endpoint from, to;
  std::vector<std::uint8_t> bytes;
};

// Queues what a device sends, for the caller to carry.
class Wire : public Sink {
public:
  Wire(Endpoint self, std::deque<Datagram>& queue) : self_(self), queue_(queue) {}
  void SendDatagram(const Endpoint& to, Bytes d) override {
    queue_.push_back({self_, to, {d.begin(), d.end()}});
  }
  void DeliverPacket(Bytes) override { ++delivered; }
  Endpoint self_;
  std::deque<Datagram>& queue_;
  std::size_t delivered = 0;
};

// Keeps the last datagram only: the measured loop allocates nothing.
class Last : public Sink {
public:
  void SendDatagram(const Endpoint&, Bytes d) override {
    bytes.assign(d.begin(), d.end());
    ++sent;
  }
  void DeliverPacket(Bytes) override { ++delivered; }
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0, delivered = 0;
};

Key NewKey() {
  Key k;
  GeneratePrivate(k);
  return k;
}

void AddIdlePeers(Device& d, int count, std::uint32_t first_inner) {
  for (int i = 0; i < count; ++i) {
    Key priv = NewKey();
    Identity id;
    id.Set(priv);
    Peer& p = d.AddPeer(id.public_key);
    d.SetEndpoint(p, V4(0xc6120000u + static_cast<std::uint32_t>(i), 51820));  // 198.18/15
    d.AddAllowedIp(p, Inner(first_inner + static_cast<std::uint32_t>(i)), 32);
    id.Clear();
  }
}

struct Pair {
  FakeTime time;
  DeviceOptions options;
  Device a{time.ForDevice(), options}, b{time.ForDevice(), options};
  Endpoint ea = V4(0xc0000201, 51820), eb = V4(0xc0000202, 51820);  // 192.0.2.1, .2
  std::uint32_t ia = 0x0a000001, ib = 0x0a000002;                    // 10.0.0.1, .2

  explicit Pair(int peers) {
    a.SetPrivateKey(NewKey());
    b.SetPrivateKey(NewKey());
    // The idle peers first: the busy one is the last configured, the far end of any list.
    AddIdlePeers(a, peers - 1, 0x0a010000);
    AddIdlePeers(b, peers - 1, 0x0a010000);
    Peer& pb = a.AddPeer(b.public_key());
    Peer& pa = b.AddPeer(a.public_key());
    a.SetEndpoint(pb, eb);
    b.SetEndpoint(pa, ea);
    a.AddAllowedIp(pb, Inner(ib), 32);
    b.AddAllowedIp(pa, Inner(ia), 32);
    // The handshake, carried in memory.
    std::deque<Datagram> q;
    Wire wa(ea, q), wb(eb, q);
    auto first = Ip4(ia, ib, 64);
    std::vector<std::uint8_t> storage(Device::kHeadroom + first.size() + Device::kTailroom);
    std::copy(first.begin(), first.end(), storage.begin() + Device::kHeadroom);
    a.HandleOutbound(storage, first.size(), wa);
    while (!q.empty()) {
      Datagram d = std::move(q.front());
      q.pop_front();
      if (d.to == eb) b.HandleInbound(d.from, d.bytes, wb);
      if (d.to == ea) a.HandleInbound(d.from, d.bytes, wa);
    }
    if (wb.delivered != 1) {
      std::fprintf(stderr, "handshake did not complete\n");
      std::exit(1);
    }
  }
};

// One packet from `from` to `to` through every step; false when it did not arrive.
bool Carry(Device& from, Endpoint from_ep, Device& to, const std::vector<std::uint8_t>& packet,
           std::vector<std::uint8_t>& storage, Last& out, Last& in) {
  std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
  auto job = from.PrepareOutbound(storage, packet.size(), out);
  if (!job) return false;
  Device::Seal(*job, storage);
  from.FinishOutbound(*job, storage, out);
  const std::size_t delivered = in.delivered;
  auto ijob = to.PrepareInbound(from_ep, out.bytes, in);
  if (!ijob) return false;
  Device::Open(*ijob, out.bytes);
  to.FinishInbound(*ijob, out.bytes, in);
  return in.delivered == delivered + 1;
}

// Nanoseconds per packet, each direction counted.
double DataRound(Pair& pair, std::size_t size, std::size_t packets) {
  const auto ab = Ip4(pair.ia, pair.ib, size), ba = Ip4(pair.ib, pair.ia, size);
  std::vector<std::uint8_t> storage(Device::kHeadroom + size + Device::kTailroom);
  Last out_a, out_b;
  const double start = CpuNanos();
  for (std::size_t i = 0; i < packets / 2; ++i) {
    if (!Carry(pair.a, pair.ea, pair.b, ab, storage, out_a, out_b) ||
        !Carry(pair.b, pair.eb, pair.a, ba, storage, out_b, out_a)) {
      std::fprintf(stderr, "packet lost\n");
      std::exit(1);
    }
  }
  return (CpuNanos() - start) / static_cast<double>(packets / 2 * 2);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void DataPath(int peers, std::size_t packets, int rounds) {
  std::printf("setting up: 1 peer and %d peers on each side...\n", peers);
  std::fflush(stdout);
  Pair one(1), many(peers);
  for (std::size_t size : {64u, 1380u}) {
    std::vector<double> t1, tn;
    for (int r = 0; r < rounds; ++r) {
      t1.push_back(DataRound(one, size, packets));
      tn.push_back(DataRound(many, size, packets));
    }
    const double m1 = Median(t1), mn = Median(tn);
    std::printf("data path, %4zu-byte packets: 1 peer %.0f ns/packet, %d peers %.0f ns/packet, "
                "throughput ratio %.3f (median of %d rounds of %zu packets)\n",
                size, m1, peers, mn, m1 / mn, rounds, packets);
  }
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

void Handshakes(int peers) {
  FakeTime time;
  DeviceOptions hub_options;
  hub_options.under_load_handshakes = static_cast<std::size_t>(peers) * 4 + 128;
  const Endpoint hub_ep = V4(0xc0000201, 51820);
  const std::uint32_t hub_inner = 0x0a000001;

  std::vector<Key> client_keys;
  std::vector<Key> client_public;
  for (int i = 0; i < peers; ++i) {
    client_keys.push_back(NewKey());
    Identity id;
    id.Set(client_keys.back());
    client_public.push_back(id.public_key);
    id.Clear();
  }
  auto client_ep = [](int i) { return V4(0xc6120000u + static_cast<std::uint32_t>(i), 51820); };
  auto client_inner = [](int i) { return 0x0a010000u + static_cast<std::uint32_t>(i); };

  Device hub(time.ForDevice(), hub_options);
  hub.SetPrivateKey(NewKey());
  const std::size_t heap0 = HeapInUse();
  std::vector<Peer*> hub_peers;
  for (int i = 0; i < peers; ++i) {
    Peer& p = hub.AddPeer(client_public[static_cast<std::size_t>(i)]);
    hub.SetEndpoint(p, client_ep(i));
    hub.AddAllowedIp(p, Inner(client_inner(i)), 32);
    hub_peers.push_back(&p);
  }
  const std::size_t heap1 = HeapInUse();

  std::vector<std::unique_ptr<Device>> clients;
  std::vector<Peer*> client_peers;
  for (int i = 0; i < peers; ++i) {
    auto& c = clients.emplace_back(std::make_unique<Device>(time.ForDevice()));
    c->SetPrivateKey(client_keys[static_cast<std::size_t>(i)]);
    Peer& p = c->AddPeer(hub.public_key());
    c->SetEndpoint(p, hub_ep);
    c->AddAllowedIp(p, Inner(hub_inner), 32);
    client_peers.push_back(&p);
  }

  std::deque<Datagram> q;
  Wire hub_wire(hub_ep, q);
  std::vector<std::unique_ptr<Wire>> client_wires;
  for (int i = 0; i < peers; ++i) client_wires.push_back(std::make_unique<Wire>(client_ep(i), q));
  const std::size_t heap2 = HeapInUse();

  const double start = CpuNanos();
  for (int i = 0; i < peers; ++i) {
    auto packet = Ip4(client_inner(i), hub_inner, 64);
    std::vector<std::uint8_t> storage(Device::kHeadroom + packet.size() + Device::kTailroom);
    std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
    clients[static_cast<std::size_t>(i)]->HandleOutbound(storage, packet.size(),
                                                         *client_wires[static_cast<std::size_t>(i)]);
  }
  while (!q.empty()) {
    Datagram d = std::move(q.front());
    q.pop_front();
    if (d.to == hub_ep) {
      hub.HandleInbound(d.from, d.bytes, hub_wire);
    } else {
      std::uint32_t host;
      std::memcpy(&host, d.to.address.data(), 4);
      const std::size_t i = ntohl(host) - 0xc6120000u;
      clients[i]->HandleInbound(d.from, d.bytes, *client_wires[i]);
    }
  }
  const double took_ms = (CpuNanos() - start) / 1e6;
  const std::size_t heap3 = HeapInUse();

  int up = 0;
  for (int i = 0; i < peers; ++i)
    if (hub_peers[static_cast<std::size_t>(i)]->has_session() &&
        client_peers[static_cast<std::size_t>(i)]->has_session())
      ++up;
  std::printf("handshakes: %d of %d peers up on both sides after %.1f ms of CPU (%zu packets delivered "
              "at the hub)\n",
              up, peers, took_ms, hub_wire.delivered);
  std::printf("memory: %.0f bytes per configured peer at the hub (endpoint, one /32); "
              "%.0f bytes per peer per side once its session is up\n",
              static_cast<double>(heap1 - heap0) / peers,
              (static_cast<double>(heap3) - static_cast<double>(heap2)) / (2.0 * peers));
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t packets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (peers < 1 || packets < 2 || rounds < 1) {
    std::fprintf(stderr, "usage: wg_data_bench [peers] [packets] [rounds]\n");
    return 2;
  }
  DataPath(peers, packets, rounds);
  Handshakes(peers);
  return 0;
}
