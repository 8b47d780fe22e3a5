#include "wg/device.h"

#include <cstring>

// Handshake messages: admitted where they arrive by cheap checks alone (size, mac1, and under
// load a cookie and the per-source limit), then answered with their Diffie-Hellman work done
// outside the device's lock. The lock is taken to look up what the work needs, copied, and again
// to install the result, after checking that what it was computed from has not changed.

namespace zorlin::wg {
namespace {

bool Older(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) <= 0;
}

bool SameKeys(const PeerKeys& a, const PeerKeys& b) {
  return Equal(a.remote_static, b.remote_static) && Equal(a.preshared, b.preshared) &&
         Equal(a.static_static, b.static_static);
}

}  // namespace

void Device::HandleHandshake(MessageType type, const Endpoint& from, Bytes datagram, Sink& sink) {
  const bool initiation = type == MessageType::kInitiation;
  std::optional<std::uint32_t> sender;
  if (initiation) {
    if (const auto msg = ParseInitiation(datagram)) sender = msg->sender;
  } else if (const auto msg = ParseResponse(datagram)) {
    sender = msg->sender;
  }
  if (!sender) {
    Count(Drop::kMalformed);
    return;
  }
  const std::size_t mac1_offset = initiation ? kInitiationMac1Offset : kResponseMac1Offset;
  std::optional<CookieReply> cookie;
  const bool admitted = AdmitHandshake(from, datagram, mac1_offset, *sender, cookie);
  if (cookie) {
    std::array<std::uint8_t, kCookieReplySize> wire;
    Serialize(*cookie, wire);
    sink.SendDatagram(from, wire);
  }
  if (!admitted) return;
  if (!options_.queue_handshakes) {
    ProcessHandshake(from, datagram, sink);
  } else if (!handshakes_.Push(from, datagram)) {
    Count(Drop::kHandshakeQueueFull);
  }
}

bool Device::UnderLoad(Instant now) {
  // Messages pile up when they come faster than the workers answer them: that, not their rate,
  // is the load. It lasts a second beyond, so a drained queue does not at once let the next
  // wave through without cookies.
  const std::size_t threshold =
      options_.under_load_handshakes.value_or(options_.handshake_queue / 8);
  if (handshakes_.size() >= threshold) {
    under_load_until_ = now + std::chrono::seconds(1);
  }
  return under_load_until_ && now < *under_load_until_;
}

bool Device::AdmitHandshake(const Endpoint& from, Bytes datagram, std::size_t mac1_offset,
                            std::uint32_t sender, std::optional<CookieReply>& cookie) {
  std::lock_guard lock(admit_mu_);
  if (!answering_) {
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
      cookie = reply;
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

bool Device::ServeHandshake(Sink& sink, bool wait) {
  const auto queued = handshakes_.Pop(wait);
  if (!queued) return false;
  ProcessHandshake(queued->from, queued->datagram(), sink);
  return true;
}

void Device::StopHandshakes() {
  handshakes_.Close();
  handshakes_.Clear();
}

void Device::ProcessHandshake(const Endpoint& from, Bytes datagram, Sink& sink) {
  if (TypeOf(datagram) == MessageType::kInitiation) {
    if (const auto msg = ParseInitiation(datagram)) ProcessInitiation(from, *msg, sink);
  } else if (const auto msg = ParseResponse(datagram)) {
    ProcessResponse(from, *msg, sink);
  }
}

bool Device::ReplayedInitiation(const Peer& peer, const Timestamp& timestamp, Instant now) const {
  // A replayed initiation carries an old timestamp; a flood of fresh ones comes too fast.
  return (peer.last_timestamp_ && Older(timestamp, *peer.last_timestamp_)) ||
         (peer.last_initiation_consumed_ &&
          now - *peer.last_initiation_consumed_ < options_.timing.initiation_min_interval);
}

void Device::ProcessInitiation(const Endpoint& from, const Initiation& msg, Sink& sink) {
  Identity self;
  {
    std::lock_guard lock(mu_);
    self = identity_;
  }
  // Ephemeral-static: who sent it. Only our own key and the message take part.
  auto opened = OpenInitiationStatic(self, msg);
  if (!opened) {
    self.Clear();
    Count(Drop::kBadHandshake);
    return;
  }

  std::shared_ptr<Peer> peer;
  PeerKeys keys;
  Handshake hs;
  Timestamp timestamp{};
  {
    std::lock_guard lock(mu_);
    Peer* found = Equal(identity_.private_key, self.private_key)
                      ? FindPeerLocked(opened->remote_static)
                      : nullptr;
    if (found == nullptr) {
      self.Clear();
      opened->Clear();
      Count(Drop::kUnknownPeer);
      return;
    }
    // Static-static is the peer's precomputed one, so opening the timestamp is cheap enough to
    // do here, and a replay costs no more Diffie-Hellman.
    const auto opened_timestamp = ConsumeInitiation(found->keys_, *opened, msg, hs);
    opened->Clear();
    if (!opened_timestamp) {
      self.Clear();
      Count(Drop::kBadHandshake);
      return;
    }
    timestamp = *opened_timestamp;
    if (ReplayedInitiation(*found, timestamp, Now())) {
      self.Clear();
      hs.Clear();
      Count(Drop::kReplayedHandshake);
      return;
    }
    keys = found->keys_;
    peer = Shared(found);
  }

  // The response's ephemeral key and its two Diffie-Hellmans. Its sender index takes no part in
  // the keys, so the index is chosen when the session is installed.
  Response response;
  SessionKeys session;
  const bool created = CreateResponse(keys, hs, 0, response, session);
  hs.Clear();
  if (!created) {
    self.Clear();
    keys.Clear();
    Count(Drop::kBadHandshake);
    return;
  }

  std::lock_guard lock(mu_);
  const Instant now = Now();
  const bool current = peer != nullptr && !peer->removed_ &&
                       Equal(identity_.private_key, self.private_key) &&
                       SameKeys(peer->keys_, keys);
  self.Clear();
  keys.Clear();
  if (!current) {
    session.Clear();
    Count(Drop::kStaleHandshake);
    return;
  }
  // Another initiation of this peer may have been installed meanwhile.
  if (ReplayedInitiation(*peer, timestamp, now)) {
    session.Clear();
    Count(Drop::kReplayedHandshake);
    return;
  }
  peer->last_timestamp_ = timestamp;
  peer->last_initiation_consumed_ = now;
  // Answering ends our own pending initiation to this peer.
  if (peer->handshake_.state != Handshake::State::kEmpty) FreeIndex(peer->handshake_.local_index);
  peer->handshake_.Clear();
  peer->endpoint_ = from;
  OnAuthenticatedReceived(*peer);
  OnTraversal(*peer);

  const std::uint32_t index = NewIndex(peer.get(), false);
  response.sender = index;
  session.local_index = index;
  BeginSession(*peer, session, false);
  session.Clear();
  std::array<std::uint8_t, kResponseSize> wire;
  Serialize(response, wire);
  // The session waits for the initiator's first data, which now never comes; it expires unused.
  if (!peer->cookies_.AddMacs(wire, kResponseMac1Offset, now)) {
    Count(Drop::kCryptoFailed);
    return;
  }
  Send(*peer, wire, sink);
}

void Device::ProcessResponse(const Endpoint& from, const Response& msg, Sink& sink) {
  std::shared_ptr<Peer> peer;
  Identity self;
  PeerKeys keys;
  Handshake hs;
  {
    std::lock_guard lock(mu_);
    const auto it = indices_.find(msg.receiver);
    if (it == indices_.end() || !it->second.is_handshake) {
      Count(Drop::kUnknownPeer);
      return;
    }
    Peer& found = *it->second.peer;
    if (found.handshake_.state != Handshake::State::kInitiationSent ||
        found.handshake_.local_index != msg.receiver) {
      Count(Drop::kBadHandshake);
      return;
    }
    self = identity_;
    keys = found.keys_;
    hs = found.handshake_;
    peer = Shared(&found);
  }
  // What the pending handshake was, to know it is still the same one when the result goes in.
  const Key pending_hash = hs.hash;
  const std::uint32_t handshake_index = hs.local_index;
  SessionKeys session;
  // Ephemeral-ephemeral and static-ephemeral, on copies.
  const bool consumed = ConsumeResponse(self, keys, hs, msg, session);
  self.Clear();
  hs.Clear();
  if (!consumed) {
    keys.Clear();
    Count(Drop::kBadHandshake);
    return;
  }

  std::lock_guard lock(mu_);
  const bool current = peer != nullptr && !peer->removed_ &&
                       peer->handshake_.state == Handshake::State::kInitiationSent &&
                       peer->handshake_.local_index == handshake_index &&
                       Equal(peer->handshake_.hash, pending_hash) && SameKeys(peer->keys_, keys);
  keys.Clear();
  if (!current) {
    // A new initiation went out, the keys changed, or a copy of this response won the race.
    session.Clear();
    Count(Drop::kStaleHandshake);
    return;
  }
  // The handshake's index now names the keypair.
  indices_[handshake_index].is_handshake = false;
  peer->handshake_.Clear();
  peer->endpoint_ = from;
  OnAuthenticatedReceived(*peer);
  OnTraversal(*peer);
  BeginSession(*peer, session, true);
  session.Clear();
  OnHandshakeComplete(*peer);
  // The responder cannot use the session until it hears from us; staged packets or a
  // keepalive confirm it.
  if (peer->staged_.empty()) {
    SendKeepalive(*peer, sink);
  } else {
    SendStaged(*peer, sink);
  }
}

}  // namespace zorlin::wg
