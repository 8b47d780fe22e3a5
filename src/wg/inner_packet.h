#pragma once

// The addresses of a plaintext IP packet, for the device's two directions: the destination
// routes an outbound packet, the source must belong to the peer an inbound one came from.

#include <cstddef>
#include <optional>

#include "wg/crypto.h"

namespace zorlin::wg {

struct InnerAddresses {
  Bytes source;
  Bytes destination;
  std::size_t length;  // the IP header's own length, never more than what arrived
};

inline std::optional<InnerAddresses> ParseInner(Bytes packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    const std::size_t total = std::size_t{packet[2]} << 8 | packet[3];
    if (total < 20 || total > packet.size()) return std::nullopt;
    return InnerAddresses{packet.subspan(12, 4), packet.subspan(16, 4), total};
  }
  if (version == 6 && packet.size() >= 40) {
    const std::size_t total = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
    if (total > packet.size()) return std::nullopt;
    return InnerAddresses{packet.subspan(8, 16), packet.subspan(24, 16), total};
  }
  return std::nullopt;
}

}  // namespace zorlin::wg
