#pragma once

// The WireGuard device as a state machine: plaintext IP packets and received datagrams go in,
// datagrams to send and packets to deliver come out through a Sink, and Tick runs the timers.
// It does no I/O and reads no clock of its own, so two devices wired together in memory run a
// whole session, rekeys included, in a unit test.
//
// Handshake messages are checked cheaply where they arrive (size, mac1, and under load mac2 and
// the per-source limit) and their Diffie-Hellman work runs without the device's lock, which is
// taken only to find the peer and to install the result. With DeviceOptions::queue_handshakes
// the admitted messages wait in a bounded queue for the caller's own threads to serve them
// (ServeHandshake); without it they are answered on the thread that hands them in.
//
// Thread-safe. The data path comes in three steps so the crypto of a batch can run on several
// workers: Prepare (under the device's lock: routing, keypair, counter), Seal/Open (no lock, any
// thread), Finish (under the lock: replay window, timers, sending, delivery). Whoever calls
// Finish in the order of Prepare keeps each peer's packets in order. HandleOutbound and
// HandleInbound run all three steps at once. Sink calls happen with the lock held: a sink must
// not call back into the device.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/endpoint.h"
#include "wg/handshake_queue.h"
#include "wg/noise.h"
#include "wg/peer.h"
#include "wg/timing.h"

namespace zorlin::wg {

class Sink {
public:
  virtual ~Sink() = default;
  virtual void SendDatagram(const Endpoint& to, Bytes datagram) = 0;
  virtual void DeliverPacket(Bytes packet) = 0;
};

struct DeviceClock {
  std::function<Instant()> monotonic = [] { return Clock::now(); };
  // Nanoseconds since the Unix epoch, for handshake timestamps and the reported handshake time.
  std::function<std::int64_t()> wall = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

struct DeviceOptions {
  Timing timing;
  // The MTU of the interface packets come from: padding never takes a packet past it.
  std::size_t mtu = 1380;
  std::size_t staged_packets = 128;
  // Handshake messages waiting for their Diffie-Hellman work at most; past it they are lost.
  std::size_t handshake_queue = 4096;
  // Waiting handshake messages from which on the device is under load, and for a second after:
  // it then answers messages without a valid mac2 with cookies and holds each source to a rate.
  // 0: always under load; unset: an eighth of the queue's bound.
  std::optional<std::size_t> under_load_handshakes;
  // True: admitted handshake messages wait for ServeHandshake. False: they are answered on the
  // thread that hands them in, which then never finds the device under load unless the above
  // is 0; for tests and for callers that see few handshakes.
  bool queue_handshakes = false;
};

// The device's configuration and counters at one moment, for the configuration protocol's get.
// Holds the private and preshared keys: it wipes them when it goes.
struct PeerSnapshot {
  Key public_key{};
  Key preshared_key{};
  Endpoint endpoint;
  std::uint16_t persistent_keepalive = 0;
  std::int64_t last_handshake_unix_nanos = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::vector<AllowedIps::Entry> allowed_ips;

  PeerSnapshot() = default;
  PeerSnapshot(const PeerSnapshot&) = default;
  PeerSnapshot(PeerSnapshot&&) = default;
  PeerSnapshot& operator=(const PeerSnapshot&) = default;
  PeerSnapshot& operator=(PeerSnapshot&&) = default;
  ~PeerSnapshot() { Wipe(preshared_key); }
};

struct DeviceSnapshot {
  Key private_key{};
  std::vector<PeerSnapshot> peers;

  DeviceSnapshot() = default;
  DeviceSnapshot(const DeviceSnapshot&) = delete;
  DeviceSnapshot(DeviceSnapshot&&) = default;
  ~DeviceSnapshot() { Wipe(private_key); }
};

// Why a datagram or packet went no further; counted, never logged per packet.
enum class Drop {
  kMalformed,
  kBadMac,
  kRateLimited,
  kUnknownPeer,
  kBadHandshake,
  kReplayedHandshake,
  kNoSession,
  kBadTag,
  kReplayed,
  kExpiredKey,
  kNotAllowedSource,
  kNoRoute,
  kNoEndpoint,
  kHandshakeQueueFull,
  // The peer's keys or pending handshake changed while the handshake's Diffie-Hellman ran.
  kStaleHandshake,
  // A handshake message of our own could not be made (a primitive failed); it was not sent.
  kCryptoFailed,
  kCount,
};

// A packet between the steps of the data path; its storage stays the caller's.
struct OutboundJob {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::uint64_t counter = 0;
  std::size_t length = 0;  // the plaintext's, before padding
  std::size_t padded = 0;
  bool sealed = false;
};

struct InboundJob {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  Endpoint from;
  std::uint64_t counter = 0;
  bool opened = false;
};

class Device {
public:
  // Room the caller leaves around an outbound packet: the header before it, padding and the tag
  // after it.
  static constexpr std::size_t kHeadroom = kDataHeaderSize;
  static constexpr std::size_t kTailroom = 15 + kTagSize;

  explicit Device(DeviceClock clock = {}, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A zero key removes this side's identity: no handshake is answered or made.
  bool SetPrivateKey(const Key& private_key);
  const Key& public_key() const { return identity_.public_key; }
  const Key& private_key() const { return identity_.private_key; }

  Peer* FindPeer(const Key& public_key);
  Peer& AddPeer(const Key& public_key);
  void RemovePeer(const Key& public_key);
  void RemoveAllPeers();
  void ForEachPeer(const std::function<void(const Peer&)>& fn) const;
  DeviceSnapshot Snapshot() const;

  // The interface's MTU changed (or is first known).
  void SetMtu(std::size_t mtu);
  void SetPresharedKey(Peer& peer, const Key& psk);
  void SetEndpoint(Peer& peer, const Endpoint& endpoint);
  // Turning it on sends a keepalive at once, so the peer learns our endpoint without waiting.
  void SetPersistentKeepalive(Peer& peer, std::uint16_t seconds, Sink& sink);
  bool AddAllowedIp(Peer& peer, std::span<const std::uint8_t> address, int cidr);
  void ClearAllowedIps(Peer& peer);
  // Applies the whole list under one hold of the lock, so no packet is routed by a table
  // halfway through it (a prefix being replaced never falls through to a wider one).
  bool ChangeAllowedIps(Peer& peer, std::span<const AllowedIps::Change> changes);
  // Unlocked: for reading while nothing else runs, and for tests.
  AllowedIps& allowed_ips() { return allowed_ips_; }
  const AllowedIps& allowed_ips() const { return allowed_ips_; }

  // storage holds the IP packet at [kHeadroom, kHeadroom + length) and at least kTailroom
  // bytes after it; it is sealed in place.
  void HandleOutbound(MutableBytes storage, std::size_t length, Sink& sink);
  // The datagram is opened in place; the delivered packet points into it.
  void HandleInbound(const Endpoint& from, MutableBytes datagram, Sink& sink);

  // Nothing to seal when the packet was dropped or staged for a handshake.
  std::optional<OutboundJob> PrepareOutbound(MutableBytes storage, std::size_t length, Sink& sink);
  static void Seal(OutboundJob& job, MutableBytes storage);
  void FinishOutbound(const OutboundJob& job, MutableBytes storage, Sink& sink);
  // Handshake messages are handled whole here; only transport data gives a job.
  std::optional<InboundJob> PrepareInbound(const Endpoint& from, MutableBytes datagram, Sink& sink);
  static void Open(InboundJob& job, MutableBytes datagram);
  void FinishInbound(const InboundJob& job, MutableBytes datagram, Sink& sink);
  // Runs the timers that are due and returns when to call again.
  Instant Tick(Sink& sink);
  // The interface went down: every peer's handshake, keypairs, staged packets and timers go, so
  // nothing is sent or retried while it is down; the configuration stays.
  void ResetSessions();
  // The interface came up: each peer with a persistent keepalive and an endpoint sends one,
  // which starts its handshake, as turning the keepalive on does.
  void SendPersistentKeepalives(Sink& sink);

  // With queue_handshakes: answers the oldest waiting handshake message. With wait, blocks until
  // there is one or StopHandshakes is called. False when nothing was served.
  bool ServeHandshake(Sink& sink, bool wait);
  // Ends waiting ServeHandshake calls, now and later, and forgets what waits.
  void StopHandshakes();
  std::size_t queued_handshakes() const { return handshakes_.size(); }

  std::uint64_t drops(Drop why) const {
    return drops_[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
  }

private:
  struct IndexEntry {
    Peer* peer;
    bool is_handshake;  // else a keypair's
  };

  Instant Now() const { return clock_.monotonic(); }
  void Count(Drop why) {
    drops_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint32_t NewIndex(Peer* peer, bool is_handshake);
  void FreeIndex(std::uint32_t index);
  void ClearSessions(Peer& peer);
  void ClearKeypair(std::shared_ptr<Keypair>& keypair);
  std::shared_ptr<Peer> Shared(Peer* peer);
  Peer* FindPeerLocked(const Key& public_key);
  void RemovePeerLocked(const Key& public_key);
  std::optional<OutboundJob> PrepareLocked(Peer& peer, std::size_t length);
  void FinishOutboundLocked(const OutboundJob& job, MutableBytes storage, Sink& sink);

  // Handshake messages (device_handshake.cc), without the device's lock held.
  void HandleHandshake(MessageType type, const Endpoint& from, Bytes datagram, Sink& sink);
  // MAC checks and, under load, cookies and the rate limit. False: drop the message; a cookie
  // reply to send may come with it.
  bool AdmitHandshake(const Endpoint& from, Bytes datagram, std::size_t mac1_offset,
                      std::uint32_t sender, std::optional<CookieReply>& cookie);
  bool UnderLoad(Instant now);
  void ProcessHandshake(const Endpoint& from, Bytes datagram, Sink& sink);
  void ProcessInitiation(const Endpoint& from, const Initiation& msg, Sink& sink);
  void ProcessResponse(const Endpoint& from, const Response& msg, Sink& sink);
  bool ReplayedInitiation(const Peer& peer, const Timestamp& timestamp, Instant now) const;

  void HandleCookieReply(MutableBytes datagram);
  std::optional<InboundJob> PrepareData(const Endpoint& from, MutableBytes datagram);

  void SendInitiation(Peer& peer, bool retry, Sink& sink);
  void SendKeepalive(Peer& peer, Sink& sink);
  void SendStaged(Peer& peer, Sink& sink);
  void Stage(Peer& peer, Bytes packet);
  // Seals and sends; false when there is no usable session.
  bool Transmit(Peer& peer, MutableBytes storage, std::size_t length, Sink& sink);
  void BeginSession(Peer& peer, const SessionKeys& keys, bool initiator);
  void Send(Peer& peer, Bytes datagram, Sink& sink);

  bool KeypairUsable(const Keypair& kp, Instant now) const;
  std::chrono::nanoseconds Jitter();

  // Timer events, after the protocol's own names for them.
  void Arm(Peer& peer, int timer, std::chrono::nanoseconds after);
  void Cancel(Peer& peer, int timer) { peer.timers_[timer].reset(); }
  bool Pending(const Peer& peer, int timer) const { return peer.timers_[timer].has_value(); }
  void OnDataSent(Peer& peer);
  void OnDataReceived(Peer& peer);
  void OnAuthenticatedSent(Peer& peer);
  void OnAuthenticatedReceived(Peer& peer);
  void OnTraversal(Peer& peer);
  void OnHandshakeInitiated(Peer& peer);
  void OnHandshakeComplete(Peer& peer);
  void OnSessionDerived(Peer& peer);
  void Fire(Peer& peer, int timer, Sink& sink);

  mutable std::mutex mu_;
  DeviceClock clock_;
  DeviceOptions options_;
  Identity identity_;
  // The admission of handshake messages has a lock of its own, taken after mu_ when both are:
  // a flood of them is checked without holding up the data path.
  std::mutex admit_mu_;
  CookieChecker cookie_checker_;       // under admit_mu_
  HandshakeRateLimiter rate_limiter_;  // under admit_mu_
  bool answering_ = false;             // under admit_mu_: we have a private key
  std::optional<Instant> under_load_until_;  // under admit_mu_
  HandshakeQueue handshakes_;
  AllowedIps allowed_ips_;
  struct KeyHash {
    // Public keys come from the configuration, and they are curve points: their bytes are as
    // good as a hash.
    std::size_t operator()(const Key& k) const {
      std::size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };

  std::vector<std::shared_ptr<Peer>> peers_;  // in the order they were added
  std::unordered_map<Key, Peer*, KeyHash> peers_by_key_;
  std::unordered_map<std::uint32_t, IndexEntry> indices_;
  std::mt19937_64 jitter_rng_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Drop::kCount)> drops_{};
  std::vector<std::uint8_t> scratch_;
};

}  // namespace zorlin::wg
