/*
 * Builds the access tiers' peer status and the raw WireGuard statistics from a device the control
 * client reported, and writes the statistics as JSON. ComputePeerStatus indexes the device's peers
 * by public-key text and the previous transfers by tier ID, then walks the configuration's tiers
 * in order, looking each one up. The transfers it returns are what the caller must pass back as
 * `previous` the next time. getPeers and WgStatusJSON turn device peers into WgPeer records and
 * those records into text.
 */
#include "tunnel/status.h"

#include <string_view>
#include <unordered_map>

#include "tunnel/wgctrl.h"

namespace zorlin::tunnel {
namespace {

// Looked up once per tier: a scan per tier made a report of ten thousand tiers take seconds under
// the provider's lock, and an apply or the shutdown waited behind it. The first of equal keys
// counts, as a scan would find it.
template <class T, class KeyOf>
std::unordered_map<std::string, const T*> IndexFirst(const std::vector<T>& items, KeyOf key_of) {
  std::unordered_map<std::string, const T*> index;
  index.reserve(items.size());
  // try_emplace keeps the first item of a key and ignores later duplicates; the index holds
  // pointers into `items`, so that vector must stay alive and unchanged while the index is used.
  for (const T& item : items) index.try_emplace(key_of(item), &item);
  return index;
}

template <class T>
const T* Lookup(const std::unordered_map<std::string, const T*>& index, const std::string& key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::vector<WgPeer> getPeers(const tunnel::Device& device) {
  std::vector<WgPeer> out;
  out.reserve(device.peers.size());
  for (const Peer& peer : device.peers) {
    out.push_back(WgPeer{
        .Endpoint = EndpointText(peer.endpoint),
        .AllowedIPs = AllowedIPsText(peer.allowed_ips),
        .ReceiveBytes = peer.rx_bytes,
        .TransmitBytes = peer.tx_bytes,
        .Keepalive =
            std::chrono::duration_cast<std::chrono::nanoseconds>(peer.persistent_keepalive),
    });
  }
  return out;
}

PeerStatusReport ComputePeerStatus(const servicetunnel::SatelliteTunnelConfig& config,
                                   const tunnel::Device& device,
                                   const std::vector<TierTransfer>& previous) {
  PeerStatusReport out;
  // Without access tiers the report is empty, so the next computation sees no previous transfers.
  if (!config.AccessTiers) return out;
  out.list.reserve(config.AccessTiers->size());
  out.transfers.reserve(config.AccessTiers->size());
  const auto peers = IndexFirst(device.peers, [](const Peer& p) { return KeyText(p.public_key); });
  const auto counted =
      IndexFirst(previous, [](const TierTransfer& t) { return t.accessTierID; });
  for (const servicetunnel::AccessTier& tier : *config.AccessTiers) {
    const Peer* peer = Lookup(peers, tier.WireguardPublicKey);
    if (peer == nullptr) {
      out.list.push_back(servicetunnel::SatellitePeerStatus{
          .AccessTierID = tier.AccessTierID,
          .Healthy = false,
          .WireguardPublicKey = tier.WireguardPublicKey,
          .Endpoint = tier.Endpoint,
          .AllowedIPs = tier.AllowedIPs,
      });
      // A transfer without counts makes the tier unhealthy at the next computation even if its
      // peer has appeared by then.
      out.transfers.push_back(TierTransfer{.accessTierID = tier.AccessTierID, .counts = {}});
      continue;
    }
    bool healthy = peer->rx_bytes != 0 && peer->tx_bytes != 0;
    const TierTransfer* before = Lookup(counted, tier.AccessTierID);
    if (before != nullptr) {
      // Both counters must have moved: rx 500 and tx 300 before, then rx 500 and tx 900 now,
      // leaves rx unchanged, so the tier is unhealthy.
      healthy = before->counts && peer->rx_bytes != before->counts->rx &&
                peer->tx_bytes != before->counts->tx;
    }
    out.list.push_back(servicetunnel::SatellitePeerStatus{
        .AccessTierID = tier.AccessTierID,
        .Healthy = healthy,
        .WireguardPublicKey = tier.WireguardPublicKey,
        .Endpoint = EndpointText(peer->endpoint),
        .AllowedIPs = AllowedIPsText(peer->allowed_ips),
        .LatestHandshake = HandshakeText(peer->last_handshake),
        .Transfer = TransferText(peer->rx_bytes, peer->tx_bytes),
    });
    out.transfers.push_back(TierTransfer{
        .accessTierID = tier.AccessTierID,
        .counts = TierTransfer::Counts{.rx = peer->rx_bytes, .tx = peer->tx_bytes}});
  }
  return out;
}

std::string WgStatusJSON(const std::vector<WgStatus>& list) {
  // An empty list is written as null rather than [].
  if (list.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"public_key\":";
    servicetunnel::AppendJSONString(out, list[i].PublicKey);
    out += ",\"peers\":";
    const std::vector<WgPeer>& peers = list[i].Peers;
    if (peers.empty()) {
      out += "null";
    } else {
      out += '[';
      for (std::size_t j = 0; j < peers.size(); ++j) {
        if (j > 0) out += ',';
        out += "{\"endpoint\":";
        servicetunnel::AppendJSONString(out, peers[j].Endpoint);
        out += ",\"allowed_ips\":";
        servicetunnel::AppendJSONString(out, peers[j].AllowedIPs);
        out += ",\"receive_bytes\":";
        out += std::to_string(peers[j].ReceiveBytes);
        out += ",\"transmit_bytes\":";
        out += std::to_string(peers[j].TransmitBytes);
        out += ",\"keepalive\":";
        // The count is in nanoseconds: a 25-second keepalive is written as 25000000000.
        out += std::to_string(peers[j].Keepalive.count());
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace zorlin::tunnel
