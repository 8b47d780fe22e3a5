/*
 * One-shot cancellation shared between threads. Cancel runs each registered callback once under
 * the mutex, a late OnCancel runs its callback at once, and Forget drops one by id.
 */
#include "dnsproxy/dns_proxy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zorlin::dnsproxy {

void CancelSignal::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Under the lock, so that Forget returning means the callback is done.
  for (auto& [id, fn] : callbacks_) fn();
}

bool CancelSignal::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t CancelSignal::OnCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  if (cancelled_) {
    // This runs under the lock, as in Cancel, so a callback must not call back into this signal.
    fn();
  } else {
    callbacks_.emplace(id, std::move(fn));
  }
  return id;
}

void CancelSignal::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

std::pair<std::shared_ptr<CancelSignal>, std::function<void()>> WithCancel() {
  auto signal = std::make_shared<CancelSignal>();
  return {signal, [signal] { signal->Cancel(); }};
}

}  // namespace zorlin::dnsproxy
