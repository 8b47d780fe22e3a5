#pragma once

// MAC1/MAC2 on handshake messages, cookie replies under load, and the per-source limit on
// handshake messages. Time is passed in, so tests run rotations and refills without waiting.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "wg/crypto.h"
#include "wg/endpoint.h"
#include "wg/messages.h"

namespace zorlin::wg {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// The keys MAC1 and the cookie's encryption take from a public key.
struct MacKeys {
  Key mac1{};
  Key cookie{};

  // Nothing when the hash fails.
  static std::optional<MacKeys> For(const Key& public_key);
};

// The receiving side: checks MACs on handshake messages addressed to us and answers with cookies.
// A MAC that cannot be computed (the hash failed) checks as wrong, and no reply is made.
class CookieChecker {
public:
  void SetPublicKey(const Key& our_public);

  // msg is the whole message, mac_offset where its mac1 starts.
  bool CheckMac1(Bytes msg, std::size_t mac1_offset) const;
  bool CheckMac2(Bytes msg, std::size_t mac2_offset, const Endpoint& source, Instant now);
  // A cookie reply to msg (whose mac1 it binds), addressed to the sender's index.
  bool CreateReply(Bytes msg, std::size_t mac1_offset, std::uint32_t receiver,
                   const Endpoint& source, Instant now, CookieReply& out);

private:
  bool CookieFor(const Endpoint& source, Instant now, Mac& out);
  const MacKeys* Keys() const;

  Key public_key_{};
  mutable std::optional<MacKeys> keys_;  // computed again after a failure
  Key secret_{};
  Instant secret_born_{};
  bool have_secret_ = false;
};

// The sending side for one peer: writes MACs into our handshake messages and keeps the cookie the
// peer last sent.
class CookieGenerator {
public:
  void SetPeerPublicKey(const Key& peer_public);

  // Fills mac1 and (with a fresh cookie) mac2 into msg in place; false, when a MAC cannot be
  // computed, and the message must not be sent.
  [[nodiscard]] bool AddMacs(MutableBytes msg, std::size_t mac1_offset, Instant now);
  // True when reply decrypts against the mac1 we last sent.
  bool ConsumeReply(const CookieReply& reply, Instant now);

private:
  const MacKeys* Keys();

  Key public_key_{};
  std::optional<MacKeys> keys_;  // computed again after a failure
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  Instant cookie_born_{};
  bool have_cookie_ = false;
};

// A token bucket per source address (IPv6 per /64): a few handshake messages in a burst, then a
// steady trickle, so one source cannot spend all our CPU on Diffie-Hellman.
class HandshakeRateLimiter {
public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kMaxSources = 1 << 16;

  bool Allow(const Endpoint& source, Instant now);

private:
  struct Bucket {
    std::int64_t tokens;  // in nanoseconds of credit
    Instant last;
  };
  void Collect(Instant now);

  std::unordered_map<std::string, Bucket> buckets_;
  Instant last_collect_{};
};

}  // namespace zorlin::wg
