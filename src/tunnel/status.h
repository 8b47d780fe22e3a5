#pragma once

// The peer status of the access tiers and the raw WireGuard statistics, computed from what the
// control client reports. Pure functions: the caller fetches the device, holds the locks and
// keeps the previous list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "servicetunnel/satellite.h"
#include "tunnel/provider.h"
#include "tunnel/wgctrl.h"

namespace zorlin::tunnel {

// Every peer of the device, in the control client's order.
std::vector<WgPeer> getPeers(const tunnel::Device& device);

// The counters of an access tier's peer at one computation, kept for the next one to compare
// with; absent when the device had no peer for the tier.
struct TierTransfer {
  std::string accessTierID;
  struct Counts {
    std::int64_t rx = 0;
    std::int64_t tx = 0;
    bool operator==(const Counts&) const = default;
  };
  std::optional<Counts> counts;
  bool operator==(const TierTransfer&) const = default;
};

struct PeerStatusReport {
  std::vector<servicetunnel::SatellitePeerStatus> list;
  // One per entry of the list, in its order.
  std::vector<TierTransfer> transfers;
};

// One entry per access tier of `config`, in the configuration's order; peers of the device that
// belong to no tier are left out. A tier is healthy when its peer exists and both counters are
// non-zero, and, when `previous` (the transfers of the computation before) has an entry for the
// tier, both counters differ from the first such entry's; an entry without counts (its peer was
// missing then) makes the tier unhealthy.
PeerStatusReport ComputePeerStatus(const servicetunnel::SatelliteTunnelConfig& config,
                                   const tunnel::Device& device,
                                   const std::vector<TierTransfer>& previous);

// The list as compact JSON: keys public_key, peers, endpoint, allowed_ips, receive_bytes,
// transmit_bytes and keepalive (integer nanoseconds), in that order. An empty list, the outer
// one or a device's peers, is written as null.
std::string WgStatusJSON(const std::vector<WgStatus>& list);

}  // namespace zorlin::tunnel
