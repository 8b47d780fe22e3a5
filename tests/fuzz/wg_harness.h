#pragma once

// A device B with one peer A and a live session between them, shared by the harnesses of the
// four WireGuard messages. B also has an initiation of its own outstanding, so responses and
// cookie replies can name a receiver index B knows. Each input moves the fake clock a little,
// so rate limits, load and timers change state as a long run goes on.

#include <cstring>

#include "unit/wg/device_pair.h"
#include "wg/cookie.h"
#include "wg/device.h"

namespace zorlin::wg::fuzzing {

class Harness {
public:
  Harness() {
    const auto packet = testing::Ip4("10.0.0.1", "10.0.0.2", 20);
    pair_.Send(pair_.a, packet);
    pair_.Pump();
    // A later initiation from B stays unanswered, leaving its index pending.
    pair_.clock.Advance(std::chrono::seconds(10));
    pair_.b.RemovePeer(pair_.a.public_key());
    Peer& pa = pair_.b.AddPeer(pair_.a.public_key());
    pair_.b.SetEndpoint(pa, pair_.ea);
    pair_.b.allowed_ips().Insert(testing::Addr(AF_INET, "10.0.0.1"), 32, &pa);
    pair_.Send(pair_.b, testing::Ip4("10.0.0.2", "10.0.0.1", 20));
    if (!pair_.wire.empty()) pending_index_ = LoadLe32(pair_.wire.back().bytes.data() + 4);
    pair_.wire.clear();
    mac_keys_ = MacKeys::For(pair_.b.public_key()).value_or(MacKeys{});
  }

  // The input as it came, then reshaped into a well-formed message of the type with a valid
  // mac1, so the fuzzer reaches past the cheap checks.
  void Handshake(const std::uint8_t* data, std::size_t size, MessageType type,
                 std::size_t message_size, std::size_t mac1_offset, std::size_t receiver_offset) {
    Raw(data, size);
    std::vector<std::uint8_t> m(data, data + std::min(size, message_size));
    m.resize(message_size, 0);
    StoreLe32(m.data(), static_cast<std::uint32_t>(type));
    if (receiver_offset != 0) StoreLe32(m.data() + receiver_offset, pending_index_);
    if (mac1_offset != 0) {
      Mac mac;
      if (!KeyedMac(mac_keys_.mac1, Bytes(m).first(mac1_offset), mac)) mac = {};
      std::memcpy(m.data() + mac1_offset, mac.data(), mac.size());
    }
    Deliver(m);
  }

  // The input as a datagram, then as an inner packet sealed by A for B.
  void Data(const std::uint8_t* data, std::size_t size) {
    Raw(data, size);
    std::vector<std::uint8_t> storage(Device::kHeadroom + size + Device::kTailroom);
    std::memcpy(storage.data() + Device::kHeadroom, data, size);
    // A routes by the destination: make it B's address whatever the input says.
    if (size >= 20 && (data[0] >> 4) == 4) {
      const std::uint8_t b[4] = {10, 0, 0, 2};
      std::memcpy(storage.data() + Device::kHeadroom + 16, b, 4);
    }
    pair_.a.HandleOutbound(storage, size, pair_.sink_a);
    pair_.Pump(8);
    pair_.wire.clear();
    Trim();
  }

private:
  void Raw(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> d(data, data + size);
    Deliver(d);
  }
  void Deliver(std::vector<std::uint8_t>& d) {
    pair_.clock.Advance(std::chrono::milliseconds(10));
    pair_.b.HandleInbound(pair_.ea, d, pair_.sink_b);
    pair_.b.Tick(pair_.sink_b);
    pair_.wire.clear();
    Trim();
  }
  void Trim() {
    pair_.sink_a.delivered.clear();
    pair_.sink_b.delivered.clear();
  }

  testing::DevicePair pair_;
  std::uint32_t pending_index_ = 0;
  MacKeys mac_keys_;
};

inline Harness& Shared() {
  static Harness harness;
  return harness;
}

}  // namespace zorlin::wg::fuzzing
