#include "tunnel/status.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "tunnel/keys.h"

namespace zorlin::tunnel {
namespace {

// Reads text written with the pattern "%d received, %d sent" the way a scanf-style reader does:
// blanks before a number are skipped, a run of blanks in the pattern needs at least one blank in
// the text, anything after the pattern is ignored.
class TransferScanner {
public:
  explicit TransferScanner(std::string_view text) : text_(text) {}

  bool Number(std::int64_t& out) {
    SkipBlanks();
    std::size_t end = at_;
    if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
    const std::size_t digits = end;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == digits) return false;
    // from_chars takes no '+'.
    const std::size_t from = text_[at_] == '+' ? at_ + 1 : at_;
    auto [ptr, ec] = std::from_chars(text_.data() + from, text_.data() + end, out);
    if (ec != std::errc() || ptr != text_.data() + end) return false;
    at_ = end;
    return true;
  }

  bool Literal(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) {
      if (IsBlank(pattern[i])) {
        while (i < pattern.size() && IsBlank(pattern[i])) ++i;
        if (at_ >= text_.size() || !IsBlank(text_[at_])) return false;
        SkipBlanks();
        continue;
      }
      if (at_ >= text_.size() || text_[at_] != pattern[i]) return false;
      ++at_;
      ++i;
    }
    return true;
  }

private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<std::pair<std::int64_t, std::int64_t>> ParseTransfer(std::string_view text) {
  TransferScanner scan(text);
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  if (!scan.Number(rx) || !scan.Literal(" received, ") || !scan.Number(tx) ||
      !scan.Literal(" sent")) {
    return std::nullopt;
  }
  return std::pair{rx, tx};
}

const Peer* FindPeer(const tunnel::Device& device, const std::string& key_text) {
  for (const Peer& peer : device.peers) {
    if (KeyText(peer.public_key) == key_text) return &peer;
  }
  return nullptr;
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

std::vector<servicetunnel::SatellitePeerStatus> ComputePeerStatus(
    const servicetunnel::SatelliteTunnelConfig& config, const tunnel::Device& device,
    const std::function<std::optional<std::string>(const std::string& access_tier_id)>&
        previous_transfer) {
  std::vector<servicetunnel::SatellitePeerStatus> out;
  if (!config.AccessTiers) return out;
  out.reserve(config.AccessTiers->size());
  for (const servicetunnel::AccessTier& tier : *config.AccessTiers) {
    const Peer* peer = FindPeer(device, tier.WireguardPublicKey);
    if (peer == nullptr) {
      out.push_back(servicetunnel::SatellitePeerStatus{
          .AccessTierID = tier.AccessTierID,
          .Healthy = false,
          .WireguardPublicKey = tier.WireguardPublicKey,
          .Endpoint = tier.Endpoint,
          .AllowedIPs = tier.AllowedIPs,
      });
      continue;
    }
    bool healthy = peer->rx_bytes != 0 && peer->tx_bytes != 0;
    if (previous_transfer) {
      if (std::optional<std::string> before = previous_transfer(tier.AccessTierID)) {
        const auto counts = ParseTransfer(*before);
        healthy = counts && peer->rx_bytes != counts->first && peer->tx_bytes != counts->second;
      }
    }
    out.push_back(servicetunnel::SatellitePeerStatus{
        .AccessTierID = tier.AccessTierID,
        .Healthy = healthy,
        .WireguardPublicKey = tier.WireguardPublicKey,
        .Endpoint = EndpointText(peer->endpoint),
        .AllowedIPs = AllowedIPsText(peer->allowed_ips),
        .LatestHandshake = HandshakeText(peer->last_handshake),
        .Transfer = TransferText(peer->rx_bytes, peer->tx_bytes),
    });
  }
  return out;
}

std::string WgStatusJSON(const std::vector<WgStatus>& list) {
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
