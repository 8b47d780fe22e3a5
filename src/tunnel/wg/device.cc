/*
 * Runs a WireGuard device: peers keyed by public key, an allowed-IPs table that routes inner
 * packets to peers, an index table that maps receiver indices to a peer's handshake or keypair,
 * and per-peer timers. Outbound and inbound data each take three steps. A Prepare step under mu_
 * picks the peer and keypair and reserves the counter, Seal or Open does the crypto without the
 * lock, and a Finish step under the lock sends or delivers, dropping the result if the peer was
 * removed in between. Handshake and cookie messages are handled entirely under the lock. Packets
 * without a usable session are staged and an initiation is requested. Tick fires due timers.
 */
#include "tunnel/wg/device.h"

#include <algorithm>
#include <cstring>

namespace zorlin::tunnel::wg {
namespace {

using std::chrono::nanoseconds;

// The inner packet's addresses: the destination routes outbound packets, the source must belong
// to the peer an inbound packet came from.
struct InnerAddresses {
  // Spans into the packet that was passed in; nothing is copied.
  Bytes source;
  Bytes destination;
  std::size_t length;  // the IP header's own length, never more than what arrived
};

// Gives nullopt for an empty packet, a version other than 4 or 6, a packet shorter than the fixed
// header, or a declared length that exceeds what arrived. Bytes past the declared length, such as
// sealing padding, are left out of length: a 64-byte IPv4 buffer declaring 52 yields length 52.
std::optional<InnerAddresses> ParseInner(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    // The IPv4 total-length field covers header and payload; under 20 cannot hold the header, and
    // above the buffer size means the packet was cut short.
    const std::size_t total = std::size_t{packet[2]} << 8 | packet[3];
    if (total < 20 || total > packet.size()) return std::nullopt;
    return InnerAddresses{packet.subspan(12, 4), packet.subspan(16, 4), total};
  }
  if (version == 6 && packet.size() >= 40) {
    // The IPv6 payload length leaves out the 40-byte fixed header, so it is added: a payload
    // length of 1240 gives 1280.
    const std::size_t total = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
    if (total > packet.size()) return std::nullopt;
    return InnerAddresses{packet.subspan(8, 16), packet.subspan(24, 16), total};
  }
  return std::nullopt;
}

// Compares the raw bytes as unsigned values, in order. Equal counts as older, so an initiation
// that repeats the last accepted timestamp is refused as well.
bool Older(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) <= 0;
}

}  // namespace

// Wipes the peer's static keys, its handshake state and its preshared key when the last owner lets
// go, which can be an in-flight job rather than the device.
Peer::~Peer() {
  keys_.Clear();
  handshake_.Clear();
  Wipe(preshared_);
}

// jitter_rng_ is seeded once from std::random_device and then used only by Jitter.
Device::Device(DeviceClock clock, DeviceOptions options)
    : clock_(std::move(clock)), options_(options), jitter_rng_(std::random_device{}()) {
  // The largest datagram: a full-size packet padded, with header and tag.
  scratch_.resize(kHeadroom + 65535 + kTailroom);
}

// Peers are removed first so that their indices and sessions are released before the identity is
// wiped.
Device::~Device() {
  RemoveAllPeers();
  identity_.Clear();
}

// Setting the key that is already held returns true and keeps every session. An all-zero key
// clears the identity, which stops initiations, keepalives and the admission of handshakes. Any
// other key changes every peer's sessions, which are cleared and whose static keys are recomputed.
// The result is identity_.Set's result, but the peers are reworked even when it fails.
bool Device::SetPrivateKey(const Key& private_key) {
  std::lock_guard lock(mu_);
  if (Equal(private_key, identity_.private_key)) return true;
  bool ok = true;
  if (IsZero(private_key)) {
    identity_.Clear();
  } else {
    ok = identity_.Set(private_key);
  }
  cookie_checker_.SetPublicKey(identity_.public_key);
  // A peer with our own public key would be talking to itself.
  std::vector<Key> self;
  for (auto& p : peers_)
    if (!IsZero(identity_.public_key) && Equal(p->public_key_, identity_.public_key))
      self.push_back(p->public_key_);
  for (const Key& k : self) RemovePeerLocked(k);
  for (auto& p : peers_) {
    ClearSessions(*p);
    p->keys_.Compute(identity_, p->public_key_, p->preshared_);
  }
  return ok;
}

// The pointer is returned after mu_ is released; the device's reference goes away on RemovePeer.
Peer* Device::FindPeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  return FindPeerLocked(public_key);
}

// Linear search; the caller must hold mu_.
Peer* Device::FindPeerLocked(const Key& public_key) {
  for (auto& p : peers_)
    if (Equal(p->public_key_, public_key)) return p.get();
  return nullptr;
}

// Adding a key that is already present returns the existing peer untouched. A new peer's static
// keys are computed against the current identity, which SetPrivateKey recomputes later if the key
// changes.
Peer& Device::AddPeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  for (auto& p : peers_)
    if (Equal(p->public_key_, public_key)) return *p;
  auto peer = std::make_shared<Peer>(public_key);
  peer->keys_.Compute(identity_, public_key, peer->preshared_);
  peer->cookies_.SetPeerPublicKey(public_key);
  peers_.push_back(std::move(peer));
  return *peers_.back();
}

void Device::RemovePeer(const Key& public_key) {
  std::lock_guard lock(mu_);
  RemovePeerLocked(public_key);
}

// Finds the device's owning pointer so a job can keep the peer alive outside the lock; nullptr for
// a peer no longer in peers_.
std::shared_ptr<Peer> Device::Shared(Peer* peer) {
  for (auto& p : peers_)
    if (p.get() == peer) return p;
  return nullptr;
}

// An unknown key does nothing. Setting removed_ lets a job that still holds the peer's shared
// pointer drop its result in FinishOutboundLocked or FinishInbound.
void Device::RemovePeerLocked(const Key& public_key) {
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const auto& p) { return Equal(p->public_key_, public_key); });
  if (it == peers_.end()) return;
  ClearSessions(**it);
  allowed_ips_.RemovePeer(it->get());
  (*it)->removed_ = true;
  peers_.erase(it);
}

// Clears the whole allowed-IPs table at once rather than entry by entry for each peer.
void Device::RemoveAllPeers() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) {
    ClearSessions(*p);
    p->removed_ = true;
  }
  allowed_ips_.Clear();
  peers_.clear();
}

void Device::ForEachPeer(const std::function<void(const Peer&)>& fn) const {
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) fn(*p);
}

// Each field is copied under mu_, so the snapshot is consistent across all peers.
DeviceSnapshot Device::Snapshot() const {
  std::lock_guard lock(mu_);
  DeviceSnapshot snap;
  snap.private_key = identity_.private_key;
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

// Recomputes the static keys only; sessions that already exist keep their keys until the next
// handshake.
void Device::SetPresharedKey(Peer& peer, const Key& psk) {
  std::lock_guard lock(mu_);
  peer.preshared_ = psk;
  peer.keys_.Compute(identity_, peer.public_key_, psk);
}

void Device::SetEndpoint(Peer& peer, const Endpoint& endpoint) {
  std::lock_guard lock(mu_);
  peer.endpoint_ = endpoint;
}

// Returns whatever AllowedIps::Insert reports.
bool Device::AddAllowedIp(Peer& peer, std::span<const std::uint8_t> address, int cidr) {
  std::lock_guard lock(mu_);
  return allowed_ips_.Insert(address, cidr, &peer);
}

void Device::ClearAllowedIps(Peer& peer) {
  std::lock_guard lock(mu_);
  allowed_ips_.RemovePeer(&peer);
}

// Zero turns persistent keepalive off and cancels its timer. A keepalive goes out immediately only
// when the feature goes from off to on and the peer can be reached with a key set; changing one
// non-zero interval to another waits for the next traffic to re-arm the timer.
void Device::SetPersistentKeepalive(Peer& peer, std::uint16_t seconds, Sink& sink) {
  std::lock_guard lock(mu_);
  const bool was_off = peer.persistent_keepalive_ == 0;
  peer.persistent_keepalive_ = seconds;
  if (seconds == 0) {
    Cancel(peer, Peer::kPersistentKeepalive);
  } else if (was_off && peer.endpoint_.Valid() && !IsZero(identity_.private_key)) {
    SendKeepalive(peer, sink);
  }
}

// Draws random 32-bit indices until one is not already in indices_. emplace never overwrites, so
// an existing handshake or keypair keeps its index.
std::uint32_t Device::NewIndex(Peer* peer, bool is_handshake) {
  for (;;) {
    std::uint32_t index;
    RandomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
    if (indices_.emplace(index, IndexEntry{peer, is_handshake}).second) return index;
  }
}

void Device::FreeIndex(std::uint32_t index) { indices_.erase(index); }

// Freeing the index makes later data addressed to it fail with kUnknownPeer. A job that already
// holds the keypair keeps it alive until the job ends.
void Device::ClearKeypair(std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  FreeIndex(keypair->keys.local_index);
  keypair.reset();
}

// Resets every timer, the handshake attempt count, the pending-keepalive flag and the initiation
// throttle, so the next packet starts a handshake at once.
void Device::ClearSessions(Peer& peer) {
  if (peer.handshake_.state != Handshake::State::kEmpty) FreeIndex(peer.handshake_.local_index);
  peer.handshake_.Clear();
  ClearKeypair(peer.previous_);
  ClearKeypair(peer.current_);
  ClearKeypair(peer.next_);
  peer.staged_.clear();
  peer.timers_ = {};
  peer.handshake_attempts_ = 0;
  peer.need_another_keepalive_ = false;
  peer.last_initiation_sent_.reset();
}

// Both limits are strict: a keypair aged exactly reject_after_time, or one whose next counter
// equals reject_after_messages, can no longer send.
bool Device::KeypairUsable(const Keypair& kp, Instant now) const {
  return now - kp.created < options_.timing.reject_after_time &&
         kp.send_counter < options_.timing.reject_after_messages;
}

// Uniform in [0, max): a max_jitter of 333 ms gives between 0 and 332,999,999 ns. A zero or
// negative max gives no jitter.
nanoseconds Device::Jitter() {
  const auto max = options_.timing.max_jitter.count();
  if (max <= 0) return nanoseconds(0);
  return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, max - 1)(jitter_rng_));
}

// ---- outbound ----

void Device::HandleOutbound(MutableBytes storage, std::size_t length, Sink& sink) {
  // The plaintext sits at storage[kHeadroom] with room after it for padding and tag. The seal runs
  // without mu_, between the two locked steps.
  auto job = PrepareOutbound(storage, length, sink);
  if (!job) return;
  Seal(*job, storage);
  FinishOutbound(*job, storage, sink);
}

// Drops with a counter if the buffer lacks headroom and tailroom, if the inner packet is not IP,
// if no peer owns the destination, or if the peer has no endpoint.
std::optional<OutboundJob> Device::PrepareOutbound(MutableBytes storage, std::size_t length,
                                                   Sink& sink) {
  std::lock_guard lock(mu_);
  if (storage.size() < kHeadroom + length + kTailroom) {
    Count(Drop::kMalformed);
    return std::nullopt;
  }
  const auto inner = ParseInner(storage.subspan(kHeadroom, length));
  if (!inner) {
    Count(Drop::kMalformed);
    return std::nullopt;
  }
  Peer* peer = allowed_ips_.Lookup(inner->destination);
  if (!peer) {
    Count(Drop::kNoRoute);
    return std::nullopt;
  }
  if (!peer->endpoint_.Valid()) {
    Count(Drop::kNoEndpoint);
    return std::nullopt;
  }
  // Older packets first, so the peer sees them in order.
  if (!peer->staged_.empty()) SendStaged(*peer, sink);
  std::optional<OutboundJob> job;
  // A new packet is only sealed at once when nothing is still staged; otherwise it joins the queue
  // so order is kept. If it cannot be sealed, it is staged and an initiation is requested, which
  // SendInitiation throttles.
  if (peer->staged_.empty()) job = PrepareLocked(*peer, length);
  if (!job) {
    Stage(*peer, storage.subspan(kHeadroom, length));
    SendInitiation(*peer, false, sink);
  }
  return job;
}

// The counter is reserved by incrementing under mu_, so two concurrent seals never share a nonce.
// Padding rounds up to a multiple of 16 but never past the MTU: with an MTU of 1420, a length of
// 1419 pads to 1420 rather than 1424, a length of 1421 pads to 1424, and 0 stays 0 for a
// keepalive.
std::optional<OutboundJob> Device::PrepareLocked(Peer& peer, std::size_t length) {
  const Instant now = Now();
  const auto& kp = peer.current_;
  if (!kp || !KeypairUsable(*kp, now) || !peer.endpoint_.Valid()) return std::nullopt;
  OutboundJob job;
  job.peer = Shared(&peer);
  job.keypair = kp;
  job.counter = kp->send_counter++;
  job.length = length;
  job.padded = (length + 15) & ~std::size_t{15};
  if (length <= options_.mtu) job.padded = std::min(job.padded, std::max(options_.mtu, length));
  return job;
}

// Zeroes the padding bytes, encrypts in place with the tag written after them, then writes the
// header at the start of storage.
void Device::Seal(OutboundJob& job, MutableBytes storage) {
  std::fill(storage.begin() + static_cast<std::ptrdiff_t>(kHeadroom + job.length),
            storage.begin() + static_cast<std::ptrdiff_t>(kHeadroom + job.padded), 0);
  auto body = storage.subspan(kHeadroom, job.padded + kTagSize);
  job.sealed = wg::Seal(job.keypair->keys.send, job.counter, body.first(job.padded), {}, body);
  WriteDataHeader({job.keypair->keys.remote_index, job.counter},
                  storage.first<kDataHeaderSize>());
}

void Device::FinishOutbound(const OutboundJob& job, MutableBytes storage, Sink& sink) {
  std::lock_guard lock(mu_);
  FinishOutboundLocked(job, storage, sink);
}

// Sends nothing if sealing failed or the peer was removed while the lock was released. Keepalives,
// with a length of 0, do not arm the new-handshake timer. send_counter was already advanced in
// PrepareLocked, so the rekey check sees the count that includes this packet.
void Device::FinishOutboundLocked(const OutboundJob& job, MutableBytes storage, Sink& sink) {
  if (!job.sealed || job.peer->removed_) return;
  Peer& peer = *job.peer;
  Send(peer, storage.first(kHeadroom + job.padded + kTagSize), sink);
  if (job.length != 0) OnDataSent(peer);
  // Rekey before the keypair runs out, by count for either side and by age for its initiator.
  const Keypair& kp = *job.keypair;
  if (kp.send_counter > options_.timing.rekey_after_messages ||
      (kp.keys.initiator && Now() - kp.created >= options_.timing.rekey_after_time)) {
    SendInitiation(peer, false, sink);
  }
}

// A bounded queue that drops the oldest packet: with a limit of 3 and three staged, a fourth
// pushes out the first.
void Device::Stage(Peer& peer, Bytes packet) {
  if (peer.staged_.size() >= options_.staged_packets) peer.staged_.pop_front();
  peer.staged_.emplace_back(packet.begin(), packet.end());
}

// Each packet is copied to scratch_'s payload area and sent. The loop stops at the first one that
// has no usable keypair, leaving it and the packets after it queued in order.
void Device::SendStaged(Peer& peer, Sink& sink) {
  while (!peer.staged_.empty()) {
    const auto& packet = peer.staged_.front();
    std::copy(packet.begin(), packet.end(), scratch_.begin() + kHeadroom);
    if (!Transmit(peer, scratch_, packet.size(), sink)) return;
    peer.staged_.pop_front();
  }
}

void Device::ResetSessions() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) ClearSessions(*p);
}

// Does nothing while no private key is set; peers without an endpoint are skipped.
void Device::SendPersistentKeepalives(Sink& sink) {
  std::lock_guard lock(mu_);
  if (IsZero(identity_.private_key)) return;
  for (auto& p : peers_) {
    if (p->persistent_keepalive_ != 0 && p->endpoint_.Valid()) SendKeepalive(*p, sink);
  }
}

// Staged packets serve as the keepalive. If some remain, no session works; they stay queued and
// nothing more is sent here. Otherwise an empty packet goes out; without a session, an empty
// packet is staged so it is sent once a session exists, and an initiation is requested.
void Device::SendKeepalive(Peer& peer, Sink& sink) {
  if (!peer.staged_.empty()) {
    SendStaged(peer, sink);
    if (peer.staged_.empty()) return;
  }
  if (!Transmit(peer, scratch_, 0, sink)) {
    Stage(peer, {});
    SendInitiation(peer, false, sink);
  }
}

// The outbound path for a caller that already holds mu_: sealing happens under the lock, unlike
// HandleOutbound.
bool Device::Transmit(Peer& peer, MutableBytes storage, std::size_t length, Sink& sink) {
  auto job = PrepareLocked(peer, length);
  if (!job) return false;
  Seal(*job, storage);
  FinishOutboundLocked(*job, storage, sink);
  return true;
}

// Every authenticated packet sent counts as a keepalive, so the pending keepalive timer is
// cancelled, and the persistent keepalive timer restarts.
void Device::Send(Peer& peer, Bytes datagram, Sink& sink) {
  sink.SendDatagram(peer.endpoint_, datagram);
  peer.tx_bytes_ += datagram.size();
  OnAuthenticatedSent(peer);
  OnTraversal(peer);
}

// retry is true only for retransmits: it bypasses the rekey_timeout throttle and keeps
// handshake_attempts_, which Fire counts against its limit.
void Device::SendInitiation(Peer& peer, bool retry, Sink& sink) {
  const Instant now = Now();
  if (!retry) {
    // One initiation per rekey timeout, however many packets ask for it.
    if (peer.last_initiation_sent_ && now - *peer.last_initiation_sent_ < options_.timing.rekey_timeout)
      return;
    peer.handshake_attempts_ = 0;
  }
  // Returns before recording the send time, so a peer without a key or endpoint is not throttled,
  // though the attempt count was already reset.
  if (IsZero(identity_.private_key) || !peer.endpoint_.Valid()) return;
  peer.last_initiation_sent_ = now;
  // The previous handshake's index is freed first, so a late response to the older initiation
  // finds no index and is dropped.
  if (peer.handshake_.state != Handshake::State::kEmpty) FreeIndex(peer.handshake_.local_index);
  const std::uint32_t index = NewIndex(&peer, true);
  Initiation msg;
  if (!CreateInitiation(identity_, peer.keys_, peer.handshake_, index,
                        MakeTimestamp(clock_.wall()), msg)) {
    FreeIndex(index);
    return;
  }
  std::array<std::uint8_t, kInitiationSize> wire;
  Serialize(msg, wire);
  peer.cookies_.AddMacs(wire, kInitiationMac1Offset, now);
  Send(peer, wire, sink);
  OnHandshakeInitiated(peer);
}

// ---- inbound ----

void Device::HandleInbound(const Endpoint& from, MutableBytes datagram, Sink& sink) {
  // The datagram is decrypted in place without mu_; only data messages yield a job.
  auto job = PrepareInbound(from, datagram, sink);
  if (!job) return;
  Open(*job, datagram);
  FinishInbound(*job, datagram, sink);
}

// Handshake and cookie messages are handled completely here under mu_ and yield nullopt.
std::optional<InboundJob> Device::PrepareInbound(const Endpoint& from, MutableBytes datagram,
                                                 Sink& sink) {
  std::lock_guard lock(mu_);
  const auto type = TypeOf(datagram);
  if (!type) {
    Count(Drop::kMalformed);
    return std::nullopt;
  }
  switch (*type) {
    case MessageType::kInitiation: HandleInitiation(from, datagram, sink); break;
    case MessageType::kResponse: HandleResponse(from, datagram, sink); break;
    case MessageType::kCookieReply: HandleCookieReply(datagram); break;
    case MessageType::kData: return PrepareData(from, datagram);
  }
  return std::nullopt;
}

// Counts handshakes in one-second windows. When the count passes under_load_handshakes, the device
// stays under load for one second from that moment: with a limit of 100, the 101st handshake in a
// window sets under_load_until_ to now + 1 s, and later windows extend it while the rate stays
// above the limit.
bool Device::UnderLoad(Instant now) {
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_window_count_ = 0;
  }
  if (++load_window_count_ > options_.under_load_handshakes) {
    under_load_until_ = now + std::chrono::seconds(1);
  }
  return under_load_until_ && now < *under_load_until_;
}

// The checks run in order. With no private key, nothing is admitted, and a bad mac1 is always
// refused. Outside load, that is enough. Under load, a missing or stale mac2 earns a cookie reply
// and a drop, and a valid mac2 still has to pass the per-source rate limiter.
bool Device::AdmitHandshake(const Endpoint& from, MutableBytes datagram, std::size_t mac1_offset,
                            std::uint32_t sender, Sink& sink) {
  if (IsZero(identity_.private_key)) {
    Count(Drop::kUnknownPeer);
    return false;
  }
  if (!cookie_checker_.CheckMac1(datagram, mac1_offset)) {
    Count(Drop::kBadMac);
    return false;
  }
  const Instant now = Now();
  if (!UnderLoad(now)) return true;
  if (!cookie_checker_.CheckMac2(datagram, mac1_offset + kMacSize, from, now)) {
    CookieReply reply;
    if (cookie_checker_.CreateReply(datagram, mac1_offset, sender, from, now, reply)) {
      std::array<std::uint8_t, kCookieReplySize> wire;
      Serialize(reply, wire);
      sink.SendDatagram(from, wire);
    }
    Count(Drop::kRateLimited);
    return false;
  }
  if (!rate_limiter_.Allow(from, now)) {
    Count(Drop::kRateLimited);
    return false;
  }
  return true;
}

// Locates the peer by decrypting the initiator's static key. The handshake is consumed into a
// local hs, so the peer's current handshake survives if the replay checks refuse this one.
void Device::HandleInitiation(const Endpoint& from, MutableBytes datagram, Sink& sink) {
  const auto msg = ParseInitiation(datagram);
  if (!msg) {
    Count(Drop::kMalformed);
    return;
  }
  if (!AdmitHandshake(from, datagram, kInitiationMac1Offset, msg->sender, sink)) return;
  auto opened = OpenInitiationStatic(identity_, *msg);
  if (!opened) {
    Count(Drop::kBadHandshake);
    return;
  }
  Peer* peer = FindPeerLocked(opened->remote_static);
  if (!peer) {
    opened->Clear();
    Count(Drop::kUnknownPeer);
    return;
  }
  const Instant now = Now();
  Handshake hs;
  const auto timestamp = ConsumeInitiation(peer->keys_, *opened, *msg, hs);
  opened->Clear();
  if (!timestamp) {
    Count(Drop::kBadHandshake);
    return;
  }
  // A replayed initiation carries an old timestamp; a flood of fresh ones comes too fast.
  if ((peer->last_timestamp_ && Older(*timestamp, *peer->last_timestamp_)) ||
      (peer->last_initiation_consumed_ &&
       now - *peer->last_initiation_consumed_ < options_.timing.initiation_min_interval)) {
    hs.Clear();
    Count(Drop::kReplayedHandshake);
    return;
  }
  // Only an initiation that passes both checks moves the timestamp and the flood interval forward.
  peer->last_timestamp_ = *timestamp;
  peer->last_initiation_consumed_ = now;
  if (peer->handshake_.state != Handshake::State::kEmpty) FreeIndex(peer->handshake_.local_index);
  peer->handshake_ = hs;
  hs.Clear();
  // The endpoint moves to wherever an authenticated handshake came from.
  peer->endpoint_ = from;
  OnAuthenticatedReceived(*peer);
  OnTraversal(*peer);

  // The responder's session index is registered as a session, not a handshake, so HandleResponse
  // refuses it and data may use it.
  const std::uint32_t index = NewIndex(peer, false);
  Response response;
  SessionKeys keys;
  if (!CreateResponse(peer->keys_, peer->handshake_, index, response, keys)) {
    FreeIndex(index);
    return;
  }
  // As responder, the keypair waits in next_ until the initiator's first data packet confirms it
  // in FinishInbound.
  BeginSession(*peer, keys, false);
  keys.Clear();
  std::array<std::uint8_t, kResponseSize> wire;
  Serialize(response, wire);
  peer->cookies_.AddMacs(wire, kResponseMac1Offset, now);
  Send(*peer, wire, sink);
}

// The receiver index must belong to an initiation this device sent; data keypair indices are
// refused.
void Device::HandleResponse(const Endpoint& from, MutableBytes datagram, Sink& sink) {
  const auto msg = ParseResponse(datagram);
  if (!msg) {
    Count(Drop::kMalformed);
    return;
  }
  if (!AdmitHandshake(from, datagram, kResponseMac1Offset, msg->sender, sink)) return;
  const auto it = indices_.find(msg->receiver);
  if (it == indices_.end() || !it->second.is_handshake) {
    Count(Drop::kUnknownPeer);
    return;
  }
  Peer& peer = *it->second.peer;
  SessionKeys keys;
  // Taken before ConsumeResponse, which works on handshake_ and may change it.
  const std::uint32_t handshake_index = peer.handshake_.local_index;
  if (!ConsumeResponse(identity_, peer.keys_, peer.handshake_, *msg, keys)) {
    Count(Drop::kBadHandshake);
    return;
  }
  // The handshake's index now names the keypair.
  indices_[handshake_index].is_handshake = false;
  peer.endpoint_ = from;
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);
  BeginSession(peer, keys, true);
  keys.Clear();
  OnHandshakeComplete(peer);
  // The responder cannot use the session until it hears from us; staged packets or a
  // keepalive confirm it.
  if (peer.staged_.empty()) {
    SendKeepalive(peer, sink);
  } else {
    SendStaged(peer, sink);
  }
}

// Any registered index is accepted, whether it belongs to a handshake or a keypair, and the cookie
// goes to that index's peer.
void Device::HandleCookieReply(MutableBytes datagram) {
  const auto msg = ParseCookieReply(datagram);
  if (!msg) {
    Count(Drop::kMalformed);
    return;
  }
  const auto it = indices_.find(msg->receiver);
  if (it == indices_.end()) {
    Count(Drop::kUnknownPeer);
    return;
  }
  if (!it->second.peer->cookies_.ConsumeReply(*msg, Now())) Count(Drop::kBadMac);
}

// As initiator, the new keypair is used at once: a pending unconfirmed next_ becomes previous_ and
// the old current is dropped, or else the old current becomes previous_. As responder, it waits in
// next_, and next_ and previous_ are cleared. Either way the zero-keys timer is armed, at three
// times reject_after_time.
void Device::BeginSession(Peer& peer, const SessionKeys& keys, bool initiator) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  kp->created = Now();
  // Registers the responder's index as a session; the initiator's handshake index is switched to a
  // session index in HandleResponse.
  if (!initiator) indices_[keys.local_index] = IndexEntry{&peer, false};
  if (initiator) {
    if (peer.next_) {
      ClearKeypair(peer.previous_);
      peer.previous_ = std::move(peer.next_);
      ClearKeypair(peer.current_);
    } else {
      ClearKeypair(peer.previous_);
      peer.previous_ = std::move(peer.current_);
    }
    peer.current_ = std::move(kp);
  } else {
    ClearKeypair(peer.next_);
    ClearKeypair(peer.previous_);
    peer.next_ = std::move(kp);
  }
  peer.sent_last_minute_handshake_ = false;
  OnSessionDerived(peer);
}

// Of the peer's three keypairs, the one whose local index matches the receiver is chosen. A
// keypair past reject_after_time, or a counter at or over reject_after_messages, is dropped as
// expired before any decryption.
std::optional<InboundJob> Device::PrepareData(const Endpoint& from, MutableBytes datagram) {
  const auto header = ParseDataHeader(datagram);
  if (!header) {
    Count(Drop::kMalformed);
    return std::nullopt;
  }
  const auto it = indices_.find(header->receiver);
  if (it == indices_.end() || it->second.is_handshake) {
    Count(Drop::kUnknownPeer);
    return std::nullopt;
  }
  Peer& peer = *it->second.peer;
  std::shared_ptr<Keypair> kp;
  for (auto* s : {&peer.current_, &peer.previous_, &peer.next_})
    if (*s && (*s)->keys.local_index == header->receiver) kp = *s;
  if (!kp) {
    Count(Drop::kUnknownPeer);
    return std::nullopt;
  }
  if (Now() - kp->created >= options_.timing.reject_after_time ||
      header->counter >= options_.timing.reject_after_messages) {
    Count(Drop::kExpiredKey);
    return std::nullopt;
  }
  return InboundJob{Shared(&peer), std::move(kp), from, header->counter, false};
}

// body includes the tag; the plaintext replaces the ciphertext in place.
void Device::Open(InboundJob& job, MutableBytes datagram) {
  auto body = datagram.subspan(kDataHeaderSize);
  job.opened = wg::Open(job.keypair->keys.receive, job.counter, body, {}, body);
}

// The replay window is checked only after the tag verifies, so a packet that fails authentication
// is never passed to it.
void Device::FinishInbound(const InboundJob& job, MutableBytes datagram, Sink& sink) {
  std::lock_guard lock(mu_);
  if (job.peer->removed_) return;
  if (!job.opened) {
    Count(Drop::kBadTag);
    return;
  }
  if (!job.keypair->replay.Accept(job.counter)) {
    Count(Drop::kReplayed);
    return;
  }
  Peer& peer = *job.peer;
  if (job.keypair == peer.next_) {
    // The initiator used the session we answered: it is confirmed.
    ClearKeypair(peer.previous_);
    peer.previous_ = std::move(peer.current_);
    peer.current_ = std::move(peer.next_);
    OnHandshakeComplete(peer);
    SendStaged(peer, sink);
  }
  // Any authenticated data packet moves the endpoint to its source. rx_bytes counts the whole
  // datagram, including header and tag.
  peer.endpoint_ = job.from;
  peer.rx_bytes_ += datagram.size();
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);

  const Instant now = Now();
  const Keypair* current = peer.current_.get();
  // The initiator starts one last handshake when data arrives on an aging keypair: with 180 s, 10
  // s and 5 s, from an age of 165 s on. The flag stops this from repeating for every packet until
  // BeginSession resets it.
  if (current && current->keys.initiator && !peer.sent_last_minute_handshake_ &&
      now - current->created >= options_.timing.reject_after_time -
                                     options_.timing.keepalive_timeout -
                                     options_.timing.rekey_timeout) {
    peer.sent_last_minute_handshake_ = true;
    SendInitiation(peer, false, sink);
  }

  const auto body = datagram.subspan(kDataHeaderSize);
  // plain still holds the sealing padding; inner->length trims it before delivery.
  const auto plain = body.first(body.size() - kTagSize);
  if (plain.empty()) return;  // a keepalive
  const auto inner = ParseInner(plain);
  if (!inner) {
    Count(Drop::kMalformed);
    return;
  }
  // The inner source must route back to this same peer, or a peer could send as addresses it does
  // not own.
  if (allowed_ips_.Lookup(inner->source) != &peer) {
    Count(Drop::kNotAllowedSource);
    return;
  }
  OnDataReceived(peer);
  sink.DeliverPacket(plain.first(inner->length));
}

// ---- timers ----

void Device::Arm(Peer& peer, int timer, nanoseconds after) { peer.timers_[timer] = Now() + after; }

// Armed only if not already pending, so it measures from the first send that went unanswered; any
// authenticated receive cancels it.
void Device::OnDataSent(Peer& peer) {
  if (!Pending(peer, Peer::kNewHandshake))
    Arm(peer, Peer::kNewHandshake,
        options_.timing.keepalive_timeout + options_.timing.rekey_timeout + Jitter());
}

// If a keepalive is already due, the flag makes Fire arm another one after sending it.
void Device::OnDataReceived(Peer& peer) {
  if (!Pending(peer, Peer::kSendKeepalive)) {
    Arm(peer, Peer::kSendKeepalive, options_.timing.keepalive_timeout);
  } else {
    peer.need_another_keepalive_ = true;
  }
}

void Device::OnAuthenticatedSent(Peer& peer) { Cancel(peer, Peer::kSendKeepalive); }

void Device::OnAuthenticatedReceived(Peer& peer) { Cancel(peer, Peer::kNewHandshake); }

// Any traffic in either direction pushes the persistent keepalive back by its full interval.
void Device::OnTraversal(Peer& peer) {
  if (peer.persistent_keepalive_ != 0)
    Arm(peer, Peer::kPersistentKeepalive, std::chrono::seconds(peer.persistent_keepalive_));
}

void Device::OnHandshakeInitiated(Peer& peer) {
  Arm(peer, Peer::kRetransmit, options_.timing.rekey_timeout + Jitter());
}

// The wall-clock time is recorded for the snapshot's last handshake.
void Device::OnHandshakeComplete(Peer& peer) {
  Cancel(peer, Peer::kRetransmit);
  peer.handshake_attempts_ = 0;
  peer.last_handshake_unix_nanos_ = clock_.wall();
}

void Device::OnSessionDerived(Peer& peer) {
  Arm(peer, Peer::kZeroKeys, options_.timing.reject_after_time * 3);
}

// Called from Tick with mu_ held, after the timer was cleared.
void Device::Fire(Peer& peer, int timer, Sink& sink) {
  switch (timer) {
    case Peer::kRetransmit: {
      // A duration divided by a duration is a count: 90 s / 5 s allows 18 retransmits.
      const auto max_attempts =
          options_.timing.rekey_attempt_time / options_.timing.rekey_timeout;
      if (peer.handshake_attempts_ >= max_attempts) {
        // Give up until new traffic asks again; the keys go once nothing can use them.
        peer.staged_.clear();
        if (!Pending(peer, Peer::kZeroKeys))
          Arm(peer, Peer::kZeroKeys, options_.timing.reject_after_time * 3);
        return;
      }
      ++peer.handshake_attempts_;
      SendInitiation(peer, true, sink);
      return;
    }
    // Sends whatever SendKeepalive chooses, then re-arms once if data arrived while the timer was
    // pending.
    case Peer::kSendKeepalive:
      SendKeepalive(peer, sink);
      if (peer.need_another_keepalive_) {
        peer.need_another_keepalive_ = false;
        Arm(peer, Peer::kSendKeepalive, options_.timing.keepalive_timeout);
      }
      return;
    case Peer::kNewHandshake:
      // We sent data and heard nothing back: the session may be dead, start another.
      SendInitiation(peer, false, sink);
      return;
    case Peer::kZeroKeys:
      // Long unused: nothing may still decrypt with these keys if memory is read later.
      if (peer.handshake_.state != Handshake::State::kEmpty) FreeIndex(peer.handshake_.local_index);
      peer.handshake_.Clear();
      ClearKeypair(peer.previous_);
      ClearKeypair(peer.current_);
      ClearKeypair(peer.next_);
      return;
    // Rechecked because the interval may have been set to zero after the timer was armed.
    case Peer::kPersistentKeepalive:
      if (peer.persistent_keepalive_ != 0) SendKeepalive(peer, sink);
      return;
  }
}

// Each due timer is cleared before it fires so that Fire may re-arm it. The result is the earliest
// deadline left across all peers, including those Fire just armed, or Instant::max() when none is
// pending. It is computed under the same lock.
Instant Device::Tick(Sink& sink) {
  std::lock_guard lock(mu_);
  const Instant now = Now();
  Instant next = Instant::max();
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    for (int t = 0; t < Peer::kTimers; ++t) {
      Peer& peer = *peers_[i];
      if (peer.timers_[t] && *peer.timers_[t] <= now) {
        peer.timers_[t].reset();
        Fire(peer, t, sink);
      }
    }
    for (const auto& deadline : peers_[i]->timers_)
      if (deadline) next = std::min(next, *deadline);
  }
  return next;
}

}  // namespace zorlin::tunnel::wg
