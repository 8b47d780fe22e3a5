#include "wg/device.h"

#include <algorithm>

// The per-peer timers: when each is armed or cancelled by what the peer sends and receives, and
// what firing does (retransmit, keepalive, new handshake, zeroing the keys).

namespace zorlin::wg {

using std::chrono::nanoseconds;

void Device::Arm(Peer& peer, int timer, nanoseconds after) { peer.timers_[timer] = Now() + after; }

void Device::OnDataSent(Peer& peer) {
  if (!Pending(peer, Peer::kNewHandshake))
    Arm(peer, Peer::kNewHandshake,
        options_.timing.keepalive_timeout + options_.timing.rekey_timeout + Jitter());
}

void Device::OnDataReceived(Peer& peer) {
  if (!Pending(peer, Peer::kSendKeepalive)) {
    Arm(peer, Peer::kSendKeepalive, options_.timing.keepalive_timeout);
  } else {
    peer.need_another_keepalive_ = true;
  }
}

void Device::OnAuthenticatedSent(Peer& peer) { Cancel(peer, Peer::kSendKeepalive); }

void Device::OnAuthenticatedReceived(Peer& peer) { Cancel(peer, Peer::kNewHandshake); }

void Device::OnTraversal(Peer& peer) {
  if (peer.persistent_keepalive_ != 0)
    Arm(peer, Peer::kPersistentKeepalive, std::chrono::seconds(peer.persistent_keepalive_));
}

void Device::OnHandshakeInitiated(Peer& peer) {
  Arm(peer, Peer::kRetransmit, options_.timing.rekey_timeout + Jitter());
}

void Device::OnHandshakeComplete(Peer& peer) {
  Cancel(peer, Peer::kRetransmit);
  peer.handshake_attempts_ = 0;
  peer.last_handshake_unix_nanos_ = clock_.wall();
}

void Device::OnSessionDerived(Peer& peer) {
  Arm(peer, Peer::kZeroKeys, options_.timing.reject_after_time * 3);
}

void Device::Fire(Peer& peer, int timer, Sink& sink) {
  switch (timer) {
    case Peer::kRetransmit: {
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
    case Peer::kPersistentKeepalive:
      if (peer.persistent_keepalive_ != 0) SendKeepalive(peer, sink);
      return;
  }
}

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

}  // namespace zorlin::wg
