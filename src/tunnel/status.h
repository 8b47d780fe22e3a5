#pragma once

// The peer status of the access tiers and the raw WireGuard statistics, computed from what the
// control client reports. Pure functions: the caller fetches the device, holds the locks and
// keeps the previous list.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "servicetunnel/satellite.h"
#include "tunnel/provider.h"
#include "tunnel/wgctrl.h"

namespace zorlin::tunnel {

// Every peer of the device, in the control client's order.
std::vector<WgPeer> getPeers(const tunnel::Device& device);

// One entry per access tier of `config`, in the configuration's order; peers of the device that
// belong to no tier are left out. A tier is healthy when its peer exists and both counters are
// non-zero, and, when `previous_transfer` knows the tier, both counters differ from that earlier
// transfer text. `previous_transfer` gets an access tier id and returns the transfer text of
// the first stored entry with that id, or nullopt when there is none; a text that does not read
// back as two counts (the empty text of a tier whose peer was missing) makes the tier unhealthy.
std::vector<servicetunnel::SatellitePeerStatus> ComputePeerStatus(
    const servicetunnel::SatelliteTunnelConfig& config, const tunnel::Device& device,
    const std::function<std::optional<std::string>(const std::string& access_tier_id)>&
        previous_transfer);

// The list as compact JSON: keys public_key, peers, endpoint, allowed_ips, receive_bytes,
// transmit_bytes and keepalive (integer nanoseconds), in that order. An empty list, the outer
// one or a device's peers, is written as null.
std::string WgStatusJSON(const std::vector<WgStatus>& list);

}  // namespace zorlin::tunnel
