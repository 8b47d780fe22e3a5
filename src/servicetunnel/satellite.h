#pragma once

// The records exchanged with the command center and their JSON forms.
//
// Output: compact JSON, keys in the order of the fields below. Fields marked "omitted when empty"
// are left out when they hold "", 0, an absent value or a list without entries. An absent list is
// written as null and a present empty one as []. Texts escape <, > and & (\u003c \u003e \u0026)
// and U+2028/U+2029, so a body can be pasted into HTML or JavaScript unchanged; each byte that is
// not valid UTF-8 becomes \ufffd.
//
// Input: only the first JSON value of a body is read; whatever follows it is ignored.
// Keys match a field exactly, else without regard to letter case; unknown keys are skipped. null
// leaves a text, number or boolean untouched and makes a list or a nested record absent. Any value
// of the wrong JSON type, a number with a fraction or exponent, or one outside the 64-bit range
// fails the whole decoding. Invalid UTF-8 and unpaired surrogate escapes inside texts decode as
// U+FFFD rather than failing.
//
// Every member has an initializer so that records can be built with designated initializers
// naming only the fields that matter.
//
// Equality compares every field; an absent value equals only another absent value, so an absent
// list differs from an empty one and an absent `healthy` from false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::servicetunnel {

// Each field's JSON key is its name; `LastStatusUpdatedAt` has none and is never in JSON.

// The host that runs the connector.
struct HostInfo {
  std::string Name{};
  std::optional<std::vector<std::string>> IPAddresses{};  // CIDR texts

  bool operator==(const HostInfo&) const = default;
};

// One WireGuard peer of the connector.
struct AccessTier {
  std::string SatelliteTunnelPeerID{};
  std::string AccessTierID{};
  std::optional<bool> Healthy{};       // omitted when absent
  std::string WireguardPublicKey{};  // omitted when empty
  std::string Endpoint{};              // host:port, omitted when empty
  std::string AllowedIPs{};           // one CIDR, omitted when empty
  std::string AccessTierName{};      // omitted when empty

  bool operator==(const AccessTier&) const = default;
};

// The connector's tunnel configuration as the command center sends it.
struct SatelliteTunnelConfig {
  std::string ID{};
  std::string OrgID{};
  std::string Name{};
  std::string DisplayName{};
  std::string TunnelIPAddress{};
  std::int64_t Keepalive = 0;  // seconds
  std::string Status{};        // omitted when empty
  std::string WireguardPublicKey{};
  std::string WireguardPrivateKey{};  // omitted when empty
  std::optional<std::vector<std::string>> CIDRs{};
  std::optional<std::vector<AccessTier>> AccessTiers{};
  std::int64_t CreatedAt = 0;  // omitted when 0
  // Omitted when 0. It takes part in equality, so the command-center client zeroes it on receipt:
  // a configuration re-sent with nothing but a new timestamp must compare equal.
  std::int64_t UpdatedAt = 0;
  std::string APIKeyID{};             // omitted when empty
  std::string ConnectorVersion{};      // omitted when empty
  std::optional<servicetunnel::HostInfo> HostInfo{};  // omitted when absent
  std::int64_t LastStatusUpdatedAt = 0;
  std::string SSHCAPublicKey{};  // omitted when empty
  std::string CreatedBy{};
  std::string UpdatedBy{};

  bool operator==(const SatelliteTunnelConfig&) const = default;

  // Empties the private key of this record.
  void Sanitize() { WireguardPrivateKey.clear(); }
};

// The state of one access tier in a status report. Every field is always written; an absent
// `healthy` as null.
struct SatellitePeerStatus {
  std::string AccessTierID{};
  std::optional<bool> Healthy{};
  std::string WireguardPublicKey{};
  std::string Endpoint{};
  std::string AllowedIPs{};  // joined with ","
  std::string LatestHandshake{};
  std::string Transfer{};

  bool operator==(const SatellitePeerStatus&) const = default;
};

// The status report the connector sends.
struct PeersStatus {
  std::optional<std::string> ConnectorVersion{};           // omitted when absent; "" is written
  std::optional<servicetunnel::HostInfo> HostInfo{};                      // omitted when absent
  std::optional<std::vector<SatellitePeerStatus>> Peers{};  // null when absent

  bool operator==(const PeersStatus&) const = default;
};

// Appends `s` as a JSON string literal, quotes included, with the escaping described above.
void AppendJSONString(std::string& out, std::string_view s);

std::string ToJSON(const HostInfo& v);
std::string ToJSON(const AccessTier& v);
std::string ToJSON(const SatelliteTunnelConfig& v);
std::string ToJSON(const SatellitePeerStatus& v);
std::string ToJSON(const PeersStatus& v);

// Each decoder reads the first JSON value of `body`. A top-level null gives the empty record.
util::Result<HostInfo> DecodeHostInfo(std::string_view body);
util::Result<AccessTier> DecodeAccessTier(std::string_view body);
util::Result<SatelliteTunnelConfig> DecodeSatelliteTunnelConfig(std::string_view body);
util::Result<SatellitePeerStatus> DecodeSatellitePeerStatus(std::string_view body);
util::Result<PeersStatus> DecodePeersStatus(std::string_view body);

// The command center's answer {"data": {...}}. A missing or null "data" gives the empty record.
// `updated_at` comes back as sent; zeroing it is the caller's decision.
util::Result<SatelliteTunnelConfig> DecodeEnvelope(std::string_view body);

// The configuration's JSON text for a log line: a copy with the private key replaced by
// "[redacted]", also when it was empty, so that every such line shows the key was withheld.
std::string SanitizeConnectorTunnelConfig(const SatelliteTunnelConfig& config);

// Text forms for util::Sprintf: "%v" gives the values in braces, "%+v" names each field as
// {AccessTierID:at-1 Healthy:<nil> ...}. An absent value prints <nil>. The private key of a
// configuration always prints as [redacted], since these texts go to logs.
std::string MessageText(const HostInfo& v, bool plus);
std::string MessageText(const AccessTier& v, bool plus);
std::string MessageText(const SatelliteTunnelConfig& v, bool plus);
std::string MessageText(const SatellitePeerStatus& v, bool plus);
std::string MessageText(const PeersStatus& v, bool plus);

}  // namespace zorlin::servicetunnel
