#pragma once

// Handshake messages admitted by the receiving thread and waiting for the Diffie-Hellman work
// that answers them. Bounded: a flood fills it and then loses messages, it never grows. Its depth
// is what tells the device it is under load.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "wg/endpoint.h"
#include "wg/messages.h"

namespace zorlin::wg {

// One admitted initiation or response, copied out of the receive buffer.
struct QueuedHandshake {
  Endpoint from;
  std::array<std::uint8_t, kInitiationSize> bytes{};
  std::size_t size = 0;

  Bytes datagram() const { return Bytes(bytes.data(), size); }
};

class HandshakeQueue {
public:
  explicit HandshakeQueue(std::size_t bound) : bound_(bound) {}

  // False when the queue is full or closed: the message is lost.
  bool Push(const Endpoint& from, Bytes datagram);
  // The oldest message; with wait, blocks until there is one or the queue is closed.
  std::optional<QueuedHandshake> Pop(bool wait);
  // Wakes and ends every waiting Pop; later pushes and pops fail.
  void Close();
  // Forgets what is waiting.
  void Clear();

  std::size_t size() const;
  std::size_t bound() const { return bound_; }

private:
  const std::size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueuedHandshake> items_;
  bool closed_ = false;
};

}  // namespace zorlin::wg
