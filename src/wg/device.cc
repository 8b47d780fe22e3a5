/*
 * Each peer is kept in two places: peers_ owns it through a shared_ptr, in the order peers were
 * added, and peers_by_key_ finds it by public key. Both are changed together under mu_. Public
 * methods take mu_, and where other code needs the same work they call a Locked helper that
 * assumes the lock is held. Each handshake or keypair a peer holds owns a random entry in
 * indices_, which ClearSessions frees. Per-peer keys are derived from our identity, the peer's
 * public key and its preshared key, and are recomputed whenever our key or the preshared key
 * changes.
 */
#include "wg/device.h"

#include <algorithm>

// The device's peers and keys: adding and removing peers, their configuration, the receiver
// indices and the sessions they hold. The two directions of traffic are device_outbound.cc and
// device_inbound.cc, the timers device_timers.cc.

namespace zorlin::wg {

using std::chrono::nanoseconds;

// Leaves no key material in the peer's memory: derived keys, handshake state and the preshared key
// are all cleared.
Peer::~Peer() {
  keys_.Clear();
  handshake_.Clear();
  Wipe(preshared_);
}

Device::Device(DeviceClock clock, DeviceOptions options)
    : clock_(std::move(clock)),
      options_(options),
      handshakes_(options.handshake_queue),
      jitter_rng_(std::random_device{}()) {
  // The largest datagram: a full-size packet padded, with header and tag.
  scratch_.resize(kHeadroom + 65535 + kTailroom);
}

Device::~Device() {
  // Peers go first, then our private key is cleared.
  RemoveAllPeers();
  identity_.Clear();
}

bool Device::SetPrivateKey(const Key& private_key) {
  std::lock_guard lock(mu_);
  // Setting the same key again changes nothing: sessions survive and true is returned.
  if (Equal(private_key, identity_.private_key)) return true;
  bool ok = true;
  // A zero key clears the identity, which turns answering off below.
  if (IsZero(private_key)) {
    identity_.Clear();
  } else {
    ok = identity_.Set(private_key);
  }
  {
    // The cookie checker and answering_ are guarded by admit_mu_, which is taken here after mu_.
    std::lock_guard admit(admit_mu_);
    cookie_checker_.SetPublicKey(identity_.public_key);
    // Handshakes are answered only while we hold a nonzero private key.
    answering_ = !IsZero(identity_.private_key);
  }
  // A peer with our own public key would be talking to itself.
  if (!IsZero(identity_.public_key)) RemovePeerLocked(identity_.public_key);
  for (auto& p : peers_) {
    // Every session was derived from the old static key, so all are dropped and each peer's keys
    // are recomputed from the new one.
    ClearSessions(*p);
    p->keys_.Compute(identity_, p->public_key_, p->preshared_);
  }
  return ok;
}

Peer* Device::FindPeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  return FindPeerLocked(public_key);
}

Peer* Device::FindPeerLocked(const Key& public_key) {
  const auto it = peers_by_key_.find(public_key);
  return it == peers_by_key_.end() ? nullptr : it->second;
}

Peer& Device::AddPeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  // A duplicate key returns the existing peer unchanged.
  if (Peer* p = FindPeerLocked(public_key)) return *p;
  auto peer = std::make_shared<Peer>(public_key);
  peer->keys_.Compute(identity_, public_key, peer->preshared_);
  // The cookie generator is keyed to the peer's public key, so our handshake messages to it can
  // carry mac1.
  peer->cookies_.SetPeerPublicKey(public_key);
  peers_by_key_.emplace(public_key, peer.get());
  peers_.push_back(std::move(peer));
  // back() is the peer just pushed.
  return *peers_.back();
}

void Device::RemovePeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  RemovePeerLocked(public_key);
}

// This works because every peer is created by make_shared and owned by peers_.
std::shared_ptr<Peer> Device::Shared(Peer* peer) { return peer->shared_from_this(); }

void Device::RemovePeerLocked(const Key& public_key) {
  const auto found = peers_by_key_.find(public_key);
  if (found == peers_by_key_.end()) return;
  Peer* peer = found->second;
  // The peer leaves the map first, so lookups stop finding it. Freeing its indices and allowed IPs
  // stops traffic from reaching it, and removed_ tells anyone still holding a shared_ptr that it
  // is gone.
  peers_by_key_.erase(found);
  ClearSessions(*peer);
  allowed_ips_.RemovePeer(peer);
  peer->removed_ = true;
  // The list keeps the order peers were added in, for listing; removal is configuration's pace.
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
}

void Device::RemoveAllPeers() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) {
    ClearSessions(*p);
    p->removed_ = true;
  }
  // Allowed IPs are cleared in one step instead of peer by peer.
  allowed_ips_.Clear();
  peers_by_key_.clear();
  peers_.clear();
}

void Device::ForEachPeer(const std::function<void(const Peer&)>& fn) const {
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) fn(*p);
}

DeviceSnapshot Device::Snapshot() const {
  std::lock_guard lock(mu_);
  DeviceSnapshot snap;
  snap.private_key = identity_.private_key;
  // Everything is copied under mu_, so the snapshot is consistent across peers.
  snap.peers.reserve(peers_.size());
  for (const auto& p : peers_) {
    PeerSnapshot& ps = snap.peers.emplace_back();
    ps.public_key = p->public_key_;
    ps.preshared_key = p->preshared_;
    ps.endpoint = p->endpoint_;
    ps.persistent_keepalive = p->persistent_keepalive_;
    ps.last_handshake_unix_nanos = p->last_handshake_unix_nanos_;
    ps.rx_bytes = p->rx_bytes_;
    ps.tx_bytes = p->tx_bytes_;
    allowed_ips_.ForEach(p.get(), [&](const AllowedIps::Entry& e) { ps.allowed_ips.push_back(e); });
  }
  return snap;
}

void Device::SetMtu(std::size_t mtu) {
  std::lock_guard lock(mu_);
  options_.mtu = mtu;
}

void Device::SetPresharedKey(Peer& peer, const Key& psk) {
  std::lock_guard lock(mu_);
  peer.preshared_ = psk;
  // The new keys apply to later handshakes; sessions already made are not cleared here.
  peer.keys_.Compute(identity_, peer.public_key_, psk);
}

void Device::SetEndpoint(Peer& peer, const Endpoint& endpoint) {
  std::lock_guard lock(mu_);
  peer.endpoint_ = endpoint;
}

bool Device::AddAllowedIp(Peer& peer, std::span<const std::uint8_t> address, int cidr) {
  std::lock_guard lock(mu_);
  return allowed_ips_.Insert(address, cidr, &peer);
}

void Device::ClearAllowedIps(Peer& peer) {
  std::lock_guard lock(mu_);
  allowed_ips_.RemovePeer(&peer);
}

bool Device::ChangeAllowedIps(Peer& peer, std::span<const AllowedIps::Change> changes) {
  std::lock_guard lock(mu_);
  return allowed_ips_.Apply(&peer, changes);
}

void Device::SetPersistentKeepalive(Peer& peer, std::uint16_t seconds, Sink& sink) {
  std::lock_guard lock(mu_);
  // A keepalive is sent at once only when the setting changes from off to on, and only with an
  // endpoint to send to and a private key to send with. Changing one nonzero interval to another
  // just stores it.
  const bool was_off = peer.persistent_keepalive_ == 0;
  peer.persistent_keepalive_ = seconds;
  if (seconds == 0) {
    Cancel(peer, Peer::kPersistentKeepalive);
  } else if (was_off && peer.endpoint_.Valid() && !IsZero(identity_.private_key)) {
    SendKeepalive(peer, sink);
  }
}

std::uint32_t Device::NewIndex(Peer* peer, bool is_handshake) {
  // Draws random 32-bit indices until one is unused. emplace refuses a duplicate, so no two
  // entries share an index.
  for (;;) {
    std::uint32_t index;
    RandomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
    if (indices_.emplace(index, IndexEntry{peer, is_handshake}).second) return index;
  }
}

void Device::FreeIndex(std::uint32_t index) { indices_.erase(index); }

void Device::ClearKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  // The index is freed before the pointer is dropped. reset releases only this reference, so a
  // holder of another copy keeps the keypair alive.
  FreeIndex(keypair->keys.local_index);
  keypair.reset();
}

void Device::ClearSessions(Peer& peer) {
  // An empty handshake holds no index, so only a handshake that has started frees one.
  if (peer.handshake_.state != Handshake::State::kEmpty) FreeIndex(peer.handshake_.local_index);
  peer.handshake_.Clear();
  ClearKeypair(peer.previous_);
  ClearKeypair(peer.current_);
  ClearKeypair(peer.next_);
  peer.staged_.clear();
  // The timers, the retry count and the keepalive state are reset as well.
  peer.timers_ = {};
  peer.handshake_attempts_ = 0;
  peer.need_another_keepalive_ = false;
  peer.last_initiation_sent_.reset();
}

bool Device::KeypairUsable(const Keypair& kp, Instant now) const {
  // Both limits are strict: with reject_after_messages set to N, send counters 0 to N-1 are
  // usable.
  return now - kp.created < options_.timing.reject_after_time &&
         kp.send_counter < options_.timing.reject_after_messages;
}

nanoseconds Device::Jitter() {
  const auto max = options_.timing.max_jitter.count();
  // There is no jitter when the maximum is zero or negative.
  if (max <= 0) return nanoseconds(0);
  // Uniform in [0, max): for example, a 333 ms maximum gives at most 332,999,999 ns.
  return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, max - 1)(jitter_rng_));
}

}  // namespace zorlin::wg
