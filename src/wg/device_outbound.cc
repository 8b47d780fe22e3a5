/*
 * Turns a plaintext packet from the TUN device into a sealed datagram in three steps:
 * PrepareOutbound picks the peer and reserves a counter under mu_, Seal encrypts without the lock,
 * and FinishOutbound takes the lock again to send and perhaps rekey. Without a usable keypair the
 * packet is staged on the peer and an initiation is sent. Staged packets and keepalives go through
 * Transmit, which runs the same steps in scratch_ under the lock the caller already holds. Every
 * datagram here leaves through Send, which also drives the peer's timers.
 */
#include "wg/device.h"

#include <algorithm>

#include "wg/inner_packet.h"

// Plaintext packets from the TUN device to sealed datagrams: the peer the destination routes to,
// a usable session or a handshake started for one, and the handshake initiations themselves.

namespace zorlin::wg {

using std::chrono::nanoseconds;

// storage holds kHeadroom bytes for the data header before the packet, and room for padding and
// tag after it; Seal runs between the two locked steps.
void Device::HandleOutbound(MutableBytes storage, std::size_t length, Sink& sink) {
  auto job = PrepareOutbound(storage, length, sink);
  if (!job) return;
  Seal(*job, storage);
  FinishOutbound(*job, storage, sink);
}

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
  // A new packet is sealed directly only when nothing is still staged; otherwise it queues behind
  // the older ones.
  if (peer->staged_.empty()) job = PrepareLocked(*peer, length);
  if (!job) {
    Stage(*peer, storage.subspan(kHeadroom, length));
    // SendInitiation ignores this when an initiation went out less than rekey_timeout ago.
    SendInitiation(*peer, false, sink);
  }
  return job;
}

std::optional<OutboundJob> Device::PrepareLocked(Peer& peer, std::size_t length) {
  const Instant now = Now();
  const auto& kp = peer.current_;
  if (!kp || !KeypairUsable(*kp, now) || !peer.endpoint_.Valid()) return std::nullopt;
  OutboundJob job;
  job.peer = Shared(&peer);
  job.keypair = kp;
  // Taken under mu_, so no two datagrams of one keypair share a counter.
  job.counter = kp->send_counter++;
  job.length = length;
  // Rounds up to a multiple of 16, then caps at the MTU for packets that fit: with an MTU of 1420,
  // length 1 pads to 16, and 1410 pads to 1420 rather than 1424.
  job.padded = (length + 15) & ~std::size_t{15};
  if (length <= options_.mtu) job.padded = std::min(job.padded, std::max(options_.mtu, length));
  return job;
}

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

void Device::FinishOutboundLocked(const OutboundJob& job, MutableBytes storage, Sink& sink) {
  // The peer may have been removed while Seal ran without the lock, and its datagram is then
  // dropped.
  if (!job.sealed || job.peer->removed_) return;
  Peer& peer = *job.peer;
  Send(peer, storage.first(kHeadroom + job.padded + kTagSize), sink);
  // A zero length is a keepalive, which does not arm the new-handshake timer.
  if (job.length != 0) OnDataSent(peer);
  // Rekey before the keypair runs out, by count for either side and by age for its initiator.
  const Keypair& kp = *job.keypair;
  if (kp.send_counter > options_.timing.rekey_after_messages ||
      (kp.keys.initiator && Now() - kp.created >= options_.timing.rekey_after_time)) {
    SendInitiation(peer, false, sink);
  }
}

void Device::Stage(Peer& peer, Bytes packet) {
  // Bounded: when the queue is full, the oldest staged packet is dropped.
  if (peer.staged_.size() >= options_.staged_packets) peer.staged_.pop_front();
  peer.staged_.emplace_back(packet.begin(), packet.end());
}

void Device::SendStaged(Peer& peer, Sink& sink) {
  while (!peer.staged_.empty()) {
    const auto& packet = peer.staged_.front();
    std::copy(packet.begin(), packet.end(), scratch_.begin() + kHeadroom);
    // On failure the packet stays at the front, so a later flush resumes in order.
    if (!Transmit(peer, scratch_, packet.size(), sink)) return;
    peer.staged_.pop_front();
  }
}

void Device::ResetSessions() {
  std::lock_guard lock(mu_);
  for (auto& p : peers_) ClearSessions(*p);
  // Messages that came before the reset would answer into the sessions just ended.
  handshakes_.Clear();
}

void Device::SendPersistentKeepalives(Sink& sink) {
  std::lock_guard lock(mu_);
  // With a zero private key no handshake can be made, so no keepalive is attempted.
  if (IsZero(identity_.private_key)) return;
  for (auto& p : peers_) {
    if (p->persistent_keepalive_ != 0 && p->endpoint_.Valid()) SendKeepalive(*p, sink);
  }
}

void Device::SendKeepalive(Peer& peer, Sink& sink) {
  if (!peer.staged_.empty()) {
    SendStaged(peer, sink);
    // The flush sent data, and that serves as the keepalive.
    if (peer.staged_.empty()) return;
  }
  if (!Transmit(peer, scratch_, 0, sink)) {
    // With no session, an empty packet is staged so that the keepalive goes out once a handshake
    // completes.
    Stage(peer, {});
    SendInitiation(peer, false, sink);
  }
}

bool Device::Transmit(Peer& peer, MutableBytes storage, std::size_t length, Sink& sink) {
  auto job = PrepareLocked(peer, length);
  if (!job) return false;
  Seal(*job, storage);
  FinishOutboundLocked(*job, storage, sink);
  return true;
}

void Device::Send(Peer& peer, Bytes datagram, Sink& sink) {
  sink.SendDatagram(peer.endpoint_, datagram);
  peer.tx_bytes_ += datagram.size();
  OnAuthenticatedSent(peer);
  OnTraversal(peer);
}

void Device::SendInitiation(Peer& peer, bool retry, Sink& sink) {
  const Instant now = Now();
  // A retry skips the throttle and keeps handshake_attempts_, which the retransmit timer counts.
  if (!retry) {
    // One initiation per rekey timeout, however many packets ask for it.
    if (peer.last_initiation_sent_ && now - *peer.last_initiation_sent_ < options_.timing.rekey_timeout)
      return;
    peer.handshake_attempts_ = 0;
  }
  if (IsZero(identity_.private_key) || !peer.endpoint_.Valid()) return;
  peer.last_initiation_sent_ = now;
  // The index of an unfinished or earlier handshake is freed before a new one is taken.
  if (peer.handshake_.state != Handshake::State::kEmpty) FreeIndex(peer.handshake_.local_index);
  const std::uint32_t index = NewIndex(&peer, true);
  Initiation msg;
  if (!CreateInitiation(identity_, peer.keys_, peer.handshake_, index,
                        MakeTimestamp(clock_.wall()), msg)) {
    FreeIndex(index);
    Count(Drop::kCryptoFailed);
    return;
  }
  std::array<std::uint8_t, kInitiationSize> wire;
  Serialize(msg, wire);
  if (!peer.cookies_.AddMacs(wire, kInitiationMac1Offset, now)) {
    peer.handshake_.Clear();
    FreeIndex(index);
    Count(Drop::kCryptoFailed);
    return;
  }
  Send(peer, wire, sink);
  OnHandshakeInitiated(peer);
}

}  // namespace zorlin::wg
