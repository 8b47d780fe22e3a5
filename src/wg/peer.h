#pragma once

// One configured peer: its keys, endpoint, sessions, timers and counters. The device owns peers
// and drives every change; the rest of the program reads them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "wg/cookie.h"
#include "wg/endpoint.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace zorlin::wg {

// The keys of one finished handshake and what has been sent and received with them.
struct Keypair {
  SessionKeys keys;
  Instant created{};
  std::uint64_t send_counter = 0;  // under the device's lock
  ReplayWindow replay;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() { keys.Clear(); }
};

// Shared with the jobs in flight; a job finds its peer's owner without a search.
class Peer : public std::enable_shared_from_this<Peer> {
public:
  explicit Peer(const Key& public_key) : public_key_(public_key) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  const Key& public_key() const { return public_key_; }
  const Key& preshared_key() const { return preshared_; }
  const Endpoint& endpoint() const { return endpoint_; }
  std::uint16_t persistent_keepalive() const { return persistent_keepalive_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  // Wall-clock nanoseconds since the Unix epoch of the last completed handshake; 0 for never.
  std::int64_t last_handshake_unix_nanos() const { return last_handshake_unix_nanos_; }
  bool has_session() const { return current_ != nullptr; }

private:
  friend class Device;

  enum TimerId { kRetransmit, kSendKeepalive, kNewHandshake, kZeroKeys, kPersistentKeepalive, kTimers };

  Key public_key_;
  Key preshared_{};
  Endpoint endpoint_;
  std::uint16_t persistent_keepalive_ = 0;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
  std::int64_t last_handshake_unix_nanos_ = 0;

  PeerKeys keys_;
  Handshake handshake_;
  CookieGenerator cookies_;
  // Shared: a packet being sealed or opened on a worker keeps its keypair alive through a rotation.
  std::shared_ptr<Keypair> previous_, current_, next_;
  std::optional<Timestamp> last_timestamp_;
  std::optional<Instant> last_initiation_consumed_;
  std::optional<Instant> last_initiation_sent_;
  bool sent_last_minute_handshake_ = false;
  bool removed_ = false;  // set when the device lets go; jobs in flight then finish as drops

  std::array<std::optional<Instant>, kTimers> timers_{};
  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;

  // Packets waiting for a session; a bounded queue, oldest dropped first.
  std::deque<std::vector<std::uint8_t>> staged_;
};

}  // namespace zorlin::wg
