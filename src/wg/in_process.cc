/*
 * Keeps a process-wide map from normalised socket path to exchange. A constructor registers,
 * replacing any earlier entry for the path. Withdraw, also run by the destructor and by move
 * assignment, removes the entry only while it is still its own. FindInProcessSocket returns the
 * shared exchange, which stays callable for a client holding it even after withdrawal.
 */
#include "wg/in_process.h"

#include <map>
#include <mutex>
#include <utility>

namespace zorlin::wg {
namespace {

// The control sockets this process serves itself, by normalised path.
struct InProcessRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const InProcessSocket::Exchange>, std::less<>> sockets;
};

InProcessRegistry& Registry() {
  // Never destroyed, so handles destroyed during static teardown can still lock and use it.
  static InProcessRegistry* const registry = new InProcessRegistry;
  return *registry;
}

std::string NormalPath(const std::filesystem::path& path) {
  // Lexical only: "/run/wg/./x" and "/run/wg//x" both give "/run/wg/x", but symlinks are not
  // resolved.
  return path.lexically_normal().string();
}

}  // namespace

std::shared_ptr<const InProcessSocket::Exchange> FindInProcessSocket(
    const std::filesystem::path& path) {
  InProcessRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  const auto it = r.sockets.find(NormalPath(path));
  return it == r.sockets.end() ? nullptr : it->second;
}

InProcessSocket::InProcessSocket(const std::filesystem::path& path, Exchange exchange)
    : path_(NormalPath(path)),
      exchange_(std::make_shared<const Exchange>(std::move(exchange))) {
  auto& r = Registry();
  std::lock_guard lock(r.mu);
  r.sockets.insert_or_assign(path_, exchange_);
}

InProcessSocket::~InProcessSocket() { Withdraw(); }

InProcessSocket::InProcessSocket(InProcessSocket&& other) noexcept
    : path_(std::move(other.path_)), exchange_(std::move(other.exchange_)) {
  // Leaves the moved-from handle empty, so its destructor withdraws nothing.
  other.exchange_.reset();
}

InProcessSocket& InProcessSocket::operator=(InProcessSocket&& other) noexcept {
  if (this != &other) {
    Withdraw();
    path_ = std::move(other.path_);
    exchange_ = std::move(other.exchange_);
    other.exchange_.reset();
  }
  return *this;
}

void InProcessSocket::Withdraw() {
  if (!exchange_) return;
  auto& r = Registry();
  {
    std::lock_guard lock(r.mu);
    // Only our own entry: a later server of the same path may have taken its place.
    const auto it = r.sockets.find(path_);
    if (it != r.sockets.end() && it->second == exchange_) r.sockets.erase(it);
  }
  exchange_.reset();
}

}  // namespace zorlin::wg
