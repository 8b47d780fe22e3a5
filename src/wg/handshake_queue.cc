/*
 * Push copies an admitted message under mu_ and wakes one waiting Pop, and Pop hands out the
 * oldest. Close sets closed_ and wakes every waiter; after that, messages still queued are never
 * returned.
 */
#include "wg/handshake_queue.h"

#include <algorithm>

namespace zorlin::wg {

bool HandshakeQueue::Push(const Endpoint& from, Bytes datagram) {
  // A larger message would not fit the fixed array of a QueuedHandshake.
  if (datagram.size() > kInitiationSize) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= bound_) return false;
    QueuedHandshake& q = items_.emplace_back();
    q.from = from;
    q.size = datagram.size();
    std::copy(datagram.begin(), datagram.end(), q.bytes.begin());
  }
  // Notified after the lock is released, so the woken Pop need not wait for it.
  ready_.notify_one();
  return true;
}

std::optional<QueuedHandshake> HandshakeQueue::Pop(bool wait) {
  std::unique_lock lock(mu_);
  if (wait) ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
  if (closed_ || items_.empty()) return std::nullopt;
  QueuedHandshake q = items_.front();
  items_.pop_front();
  return q;
}

void HandshakeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void HandshakeQueue::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

std::size_t HandshakeQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace zorlin::wg
