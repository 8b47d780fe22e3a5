#pragma once

// Two devices wired together in memory under one fake clock: A at 192.0.2.1:51820 with inner
// 10.0.0.1 and fd00::1, B at 192.0.2.2:51820 with inner 10.0.0.2 and fd00::2. Datagrams queue
// until Pump() carries them, so tests can drop, replay, reorder or tamper with them.

#include <arpa/inet.h>

#include <deque>
#include <optional>
#include <vector>

#include "wg/device.h"

namespace zorlin::wg::testing {

struct FakeClock {
  Instant now = Instant{} + std::chrono::hours(1);
  std::int64_t wall_base = 1700000000LL * 1000000000LL;

  DeviceClock ForDevice() {
    return DeviceClock{[this] { return now; },
                       [this] { return wall_base + (now - Instant{}).count(); }};
  }
  void Advance(std::chrono::nanoseconds d) { now += d; }
};

inline Endpoint V4(const char* address, std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  inet_pton(AF_INET, address, e.address.data());
  e.port = port;
  return e;
}

struct Datagram {
  Endpoint from;
  Endpoint to;
  std::vector<std::uint8_t> bytes;
};

class Recorder : public Sink {
public:
  Recorder(Endpoint self, std::deque<Datagram>& wire) : self_(self), wire_(wire) {}
  void SendDatagram(const Endpoint& to, Bytes d) override {
    wire_.push_back({self_, to, {d.begin(), d.end()}});
  }
  void DeliverPacket(Bytes p) override { delivered.emplace_back(p.begin(), p.end()); }

  Endpoint self_;
  std::deque<Datagram>& wire_;
  std::vector<std::vector<std::uint8_t>> delivered;
};

// A minimal IPv4 or IPv6 packet with a payload; the device reads only version, lengths and
// addresses.
inline std::vector<std::uint8_t> Ip4(const char* src, const char* dst, std::size_t payload) {
  std::vector<std::uint8_t> p(20 + payload, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  return p;
}

inline std::vector<std::uint8_t> Ip6(const char* src, const char* dst, std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload, 0xcd);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src, p.data() + 8);
  inet_pton(AF_INET6, dst, p.data() + 24);
  return p;
}

inline std::vector<std::uint8_t> Addr(int family, const char* text) {
  std::vector<std::uint8_t> a(family == AF_INET ? 4 : 16);
  inet_pton(family, text, a.data());
  return a;
}

class DevicePair {
public:
  // b_options, when given, are B's alone.
  explicit DevicePair(DeviceOptions options = {}, bool psk = false,
                      std::optional<DeviceOptions> b_options = std::nullopt)
      : a(clock.ForDevice(), options),
        b(clock.ForDevice(), b_options.value_or(options)),
        ea(V4("192.0.2.1", 51820)),
        eb(V4("192.0.2.2", 51820)),
        sink_a(ea, wire),
        sink_b(eb, wire) {
    Key ka, kb;
    GeneratePrivate(ka);
    GeneratePrivate(kb);
    a.SetPrivateKey(ka);
    b.SetPrivateKey(kb);
    Peer& pb = a.AddPeer(b.public_key());
    Peer& pa = b.AddPeer(a.public_key());
    if (psk) {
      Key k;
      RandomBytes(k);
      a.SetPresharedKey(pb, k);
      b.SetPresharedKey(pa, k);
    }
    a.SetEndpoint(pb, eb);
    b.SetEndpoint(pa, ea);
    a.allowed_ips().Insert(Addr(AF_INET, "10.0.0.2"), 32, &pb);
    a.allowed_ips().Insert(Addr(AF_INET6, "fd00::2"), 128, &pb);
    b.allowed_ips().Insert(Addr(AF_INET, "10.0.0.1"), 32, &pa);
    b.allowed_ips().Insert(Addr(AF_INET6, "fd00::1"), 128, &pa);
  }

  Peer& PeerOfA() { return *a.FindPeer(b.public_key()); }
  Peer& PeerOfB() { return *b.FindPeer(a.public_key()); }

  // Sends an inner packet from one side through its device.
  void Send(Device& from, const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> storage(Device::kHeadroom + packet.size() + Device::kTailroom);
    std::copy(packet.begin(), packet.end(), storage.begin() + Device::kHeadroom);
    from.HandleOutbound(storage, packet.size(), &from == &a ? sink_a : sink_b);
  }

  // Delivers one queued datagram to whichever device it was addressed to.
  void DeliverOne() {
    Datagram d = std::move(wire.front());
    wire.pop_front();
    Deliver(d);
  }
  void Deliver(Datagram d) {
    if (d.to == eb || d.to == roamed_b) {
      b.HandleInbound(d.from, d.bytes, sink_b);
    } else if (d.to == ea || d.to == roamed_a) {
      a.HandleInbound(d.from, d.bytes, sink_a);
    }
  }
  // Carries datagrams until the wire is quiet.
  void Pump(int limit = 1000) {
    while (!wire.empty() && limit-- > 0) DeliverOne();
  }
  void Tick() {
    a.Tick(sink_a);
    b.Tick(sink_b);
  }
  // Runs the clock forward in steps, ticking and pumping at each.
  void Run(std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
    for (auto t = std::chrono::nanoseconds(0); t < total; t += step) {
      clock.Advance(step);
      Tick();
      Pump();
    }
  }

  FakeClock clock;
  Device a, b;
  Endpoint ea, eb;
  Endpoint roamed_a, roamed_b;
  std::deque<Datagram> wire;
  Recorder sink_a, sink_b;
};

}  // namespace zorlin::wg::testing
