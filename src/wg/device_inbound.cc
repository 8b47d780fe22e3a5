#include "wg/device.h"

#include <cstring>

#include "wg/inner_packet.h"

// Datagrams from the network: handshake messages admitted under load only with a cookie, the
// sessions they begin, and transport data opened, checked against replays and the sending
// peer's allowed IPs, and delivered as plaintext.

namespace zorlin::wg {
namespace {

bool Older(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) <= 0;
}

}  // namespace

void Device::HandleInbound(const Endpoint& from, MutableBytes datagram, Sink& sink) {
  auto job = PrepareInbound(from, datagram, sink);
  if (!job) return;
  Open(*job, datagram);
  FinishInbound(*job, datagram, sink);
}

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
  peer->last_timestamp_ = *timestamp;
  peer->last_initiation_consumed_ = now;
  if (peer->handshake_.state != Handshake::State::kEmpty) FreeIndex(peer->handshake_.local_index);
  peer->handshake_ = hs;
  hs.Clear();
  peer->endpoint_ = from;
  OnAuthenticatedReceived(*peer);
  OnTraversal(*peer);

  const std::uint32_t index = NewIndex(peer, false);
  Response response;
  SessionKeys keys;
  if (!CreateResponse(peer->keys_, peer->handshake_, index, response, keys)) {
    FreeIndex(index);
    return;
  }
  BeginSession(*peer, keys, false);
  keys.Clear();
  std::array<std::uint8_t, kResponseSize> wire;
  Serialize(response, wire);
  peer->cookies_.AddMacs(wire, kResponseMac1Offset, now);
  Send(*peer, wire, sink);
}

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

void Device::BeginSession(Peer& peer, const SessionKeys& keys, bool initiator) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  kp->created = Now();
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

void Device::Open(InboundJob& job, MutableBytes datagram) {
  auto body = datagram.subspan(kDataHeaderSize);
  job.opened = wg::Open(job.keypair->keys.receive, job.counter, body, {}, body);
}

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
  peer.endpoint_ = job.from;
  peer.rx_bytes_ += datagram.size();
  OnAuthenticatedReceived(peer);
  OnTraversal(peer);

  const Instant now = Now();
  const Keypair* current = peer.current_.get();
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
  if (allowed_ips_.Lookup(inner->source) != &peer) {
    Count(Drop::kNotAllowedSource);
    return;
  }
  OnDataReceived(peer);
  sink.DeliverPacket(plain.first(inner->length));
}

}  // namespace zorlin::wg
