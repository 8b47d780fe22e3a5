/*
 * Turns datagrams from the network into delivered packets. PrepareInbound sorts them by type: it
 * passes handshake messages to HandleHandshake, consumes cookie replies under mu_, and for
 * transport data finds the keypair by receiver index and checks its age and counter. Open decrypts
 * in place with no lock. FinishInbound takes the lock again, rejects replays, promotes an answered
 * session on its first data, refreshes the endpoint and timers, and delivers the inner packet.
 * BeginSession installs fresh keys by rotating the peer's keypair slots.
 */
#include "wg/device.h"

#include "wg/inner_packet.h"

// Datagrams from the network: cookie replies, and transport data opened, checked against
// replays and the sending peer's allowed IPs, and delivered as plaintext. Handshake messages are
// device_handshake.cc's.

namespace zorlin::wg {

void Device::HandleInbound(const Endpoint& from, MutableBytes datagram, Sink& sink) {
  auto job = PrepareInbound(from, datagram, sink);
  if (!job) return;
  Open(*job, datagram);
  FinishInbound(*job, datagram, sink);
}

std::optional<InboundJob> Device::PrepareInbound(const Endpoint& from, MutableBytes datagram,
                                                 Sink& sink) {
  const auto type = TypeOf(datagram);
  if (!type) {
    Count(Drop::kMalformed);
    return std::nullopt;
  }
  // Handshake messages go on without mu_ so their Diffie-Hellman runs unlocked; cookie replies and
  // data read indices_ and peer state, so they hold it.
  switch (*type) {
    case MessageType::kInitiation:
    case MessageType::kResponse: HandleHandshake(*type, from, datagram, sink); break;
    case MessageType::kCookieReply: {
      std::lock_guard lock(mu_);
      HandleCookieReply(datagram);
      break;
    }
    case MessageType::kData: {
      std::lock_guard lock(mu_);
      return PrepareData(from, datagram);
    }
  }
  return std::nullopt;
}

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
  // The receiver may name a pending handshake or a keypair; either way the cookie goes to that
  // peer.
  if (!it->second.peer->cookies_.ConsumeReply(*msg, Now())) Count(Drop::kBadMac);
}

void Device::BeginSession(Peer& peer, const SessionKeys& keys, bool initiator) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  kp->created = Now();
  // Only the responder registers here; the initiator's index was the handshake's, switched to a
  // keypair's by ProcessResponse.
  if (!initiator) indices_[keys.local_index] = IndexEntry{&peer, false};
  if (initiator) {
    // Initiator: new keys are current at once. With current A and unconfirmed next B, B becomes
    // previous, A is cleared, new is current.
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
    // Responder: new keys wait in next_ until the initiator's first data confirms them in
    // FinishInbound.
    ClearKeypair(peer.next_);
    ClearKeypair(peer.previous_);
    peer.next_ = std::move(kp);
  }
  peer.sent_last_minute_handshake_ = false;
  OnSessionDerived(peer);
}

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
  // An index left in indices_ whose keypair was already cleared finds nothing here.
  for (auto* s : {&peer.current_, &peer.previous_, &peer.next_})
    if (*s && (*s)->keys.local_index == header->receiver) kp = *s;
  if (!kp) {
    Count(Drop::kUnknownPeer);
    return std::nullopt;
  }
  // Checked before decrypting, so an expired keypair costs no crypto work.
  if (Now() - kp->created >= options_.timing.reject_after_time ||
      header->counter >= options_.timing.reject_after_messages) {
    Count(Drop::kExpiredKey);
    return std::nullopt;
  }
  return InboundJob{Shared(&peer), std::move(kp), from, header->counter, false};
}

void Device::Open(InboundJob& job, MutableBytes datagram) {
  auto body = datagram.subspan(kDataHeaderSize);
  // A failed tag is only recorded here; FinishInbound counts it under the lock.
  job.opened = wg::Open(job.keypair->keys.receive, job.counter, body, {}, body);
}

void Device::FinishInbound(const InboundJob& job, MutableBytes datagram, Sink& sink) {
  std::lock_guard lock(mu_);
  // The peer was removed between the steps: dropped uncounted.
  if (job.peer->removed_) return;
  if (!job.opened) {
    Count(Drop::kBadTag);
    return;
  }
  // The window moves only after the tag checked, so forged counters cannot advance it.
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
  peer.endpoint_ = job.from;
  peer.rx_bytes_ += datagram.size();
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);

  const Instant now = Now();
  const Keypair* current = peer.current_.get();
  // If reject_after_time were 180 s, keepalive_timeout 10 s and rekey_timeout 5 s, the initiator
  // re-handshakes once at 165 s; BeginSession clears the flag.
  if (current && current->keys.initiator && !peer.sent_last_minute_handshake_ &&
      now - current->created >= options_.timing.reject_after_time -
                                     options_.timing.keepalive_timeout -
                                     options_.timing.rekey_timeout) {
    peer.sent_last_minute_handshake_ = true;
    SendInitiation(peer, false, sink);
  }

  const auto body = datagram.subspan(kDataHeaderSize);
  const auto plain = body.first(body.size() - kTagSize);
  if (plain.empty()) return;  // a keepalive
  const auto inner = ParseInner(plain);
  if (!inner) {
    Count(Drop::kMalformed);
    return;
  }
  // The inner source must route back to this same peer, not merely to any peer.
  if (allowed_ips_.Lookup(inner->source) != &peer) {
    Count(Drop::kNotAllowedSource);
    return;
  }
  OnDataReceived(peer);
  // Only the inner packet's own length goes out, leaving the padding behind.
  sink.DeliverPacket(plain.first(inner->length));
}

}  // namespace zorlin::wg
