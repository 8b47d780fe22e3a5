/*
 * Unit tests for building satellite peer status from a tunnel configuration and a WireGuard
 * device, and for the JSON text of device status lists. Each tier in the configuration is matched
 * to a device peer by exact public-key text, and each report carries both the status list and a
 * transfer list. The transfer list holds one entry per tier, and the next computation compares
 * against it. The Computations helper threads each report's transfers into the next call, the way
 * the provider does, so several tests run sequences of computations. Across these tests, a tier is
 * healthy only when its peer is present and both counters differ from the previous counts, or,
 * when the tier has no previous entry, when both counters are non-zero.
 */
#include "tunnel/status.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "tunnel/wgctrl.h"

namespace zorlin::tunnel {
namespace {

using namespace std::chrono_literals;
using servicetunnel::AccessTier;
using servicetunnel::SatellitePeerStatus;
using servicetunnel::SatelliteTunnelConfig;

// Every byte of the key gets the fill value, so a tier and a peer built with the same number share
// one key, and that shared key is how these tests pair them.
Key KeyOf(std::uint8_t fill) {
  Key::Bytes bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// The address starts zeroed before parsing, and the port is handed to Endpoint::V4 as given.
Endpoint V4(const char* ip, std::uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return Endpoint::V4(a, port);
}

// A text that fails to parse marks the test failed and names the text, then falls back to a
// default AllowedIP so the test can carry on.
AllowedIP IP(const char* text) {
  auto ip = ParseAllowedIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(AllowedIP());
}

Peer PeerWith(std::uint8_t key, std::int64_t rx, std::int64_t tx) {
  Peer p;
  p.public_key = KeyOf(key);
  p.endpoint = V4("203.0.113.7", 51820);
  p.allowed_ips = {IP("10.1.0.0/16")};
  p.rx_bytes = rx;
  p.tx_bytes = tx;
  return p;
}

// The key text comes from the same KeyOf bytes as PeerWith(key), so the two match exactly, and
// Endpoint and AllowedIPs are the configured texts that show when no peer matches.
AccessTier TierFor(const std::string& id, std::uint8_t key) {
  return AccessTier{.SatelliteTunnelPeerID = "stp-" + id,
                    .AccessTierID = id,
                    .WireguardPublicKey = KeyText(KeyOf(key)),
                    .Endpoint = "tier-" + id + ".example:51820",
                    .AllowedIPs = "100.64.0.1/32",
                    .AccessTierName = "tier " + id};
}

SatelliteTunnelConfig ConfigWith(std::vector<AccessTier> tiers) {
  return SatelliteTunnelConfig{.ID = "c-1", .AccessTiers = std::move(tiers)};
}

// The provider's use: each computation's transfers are what the next one compares with.
class Computations {
public:
  // The computation reads stored_ before it is replaced, so each call compares against the
  // transfers of the call just before it.
  std::vector<SatellitePeerStatus> Next(const SatelliteTunnelConfig& config, const Device& device) {
    PeerStatusReport report = ComputePeerStatus(config, device, stored_);
    stored_ = std::move(report.transfers);
    return report.list;
  }
  // Gives tests a mutable view of what the next call will compare against.
  std::vector<TierTransfer>& stored() { return stored_; }

private:
  std::vector<TierTransfer> stored_;
};

// An empty previous list, so the health of each tier rests on its counters alone.
const std::vector<TierTransfer> NoPrevious;

// A previous entry with counts, as opposed to the std::nullopt counts stored for a tier whose peer
// was missing.
TierTransfer Counted(const std::string& id, std::int64_t rx, std::int64_t tx) {
  return TierTransfer{.accessTierID = id, .counts = TierTransfer::Counts{.rx = rx, .tx = tx}};
}

// Health of tier "at-1" over successive counter pairs of its peer.
std::vector<std::optional<bool>> HealthOver(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& counters) {
  // Each round uses a fresh Device whose single peer has key 1, so the tier always finds its peer,
  // and only the counters change between rounds.
  const SatelliteTunnelConfig config = ConfigWith({TierFor("at-1", 1)});
  Computations c;
  std::vector<std::optional<bool>> out;
  for (const auto& [rx, tx] : counters) {
    Device device;
    device.peers = {PeerWith(1, rx, tx)};
    auto list = c.Next(config, device);
    EXPECT_EQ(list.size(), 1U);
    // An empty list yields std::nullopt, so a missing entry makes the comparison fail instead of
    // reading past the end.
    out.push_back(list.empty() ? std::nullopt : list[0].Healthy);
  }
  return out;
}

TEST(HealthRule, FirstComputationWithOnlyReceivedTrafficIsUnhealthy) {
  EXPECT_EQ(HealthOver({{1200, 0}}), (std::vector<std::optional<bool>>{false}));
}

TEST(HealthRule, FirstComputationWithOnlySentTrafficIsUnhealthy) {
  EXPECT_EQ(HealthOver({{0, 1200}}), (std::vector<std::optional<bool>>{false}));
}

TEST(HealthRule, FirstComputationWithBothCountersNonZeroIsHealthy) {
  EXPECT_EQ(HealthOver({{1200, 800}}), (std::vector<std::optional<bool>>{true}));
}

// The received count stays at 1200, so the tier is unhealthy even though the sent count grew from
// 800 to 900.
TEST(HealthRule, SameReceivedCountAndLargerSentCountIsUnhealthy) {
  EXPECT_EQ(HealthOver({{1200, 800}, {1200, 900}}),
            (std::vector<std::optional<bool>>{true, false}));
}

TEST(HealthRule, SameSentCountAndLargerReceivedCountIsUnhealthy) {
  EXPECT_EQ(HealthOver({{1200, 800}, {1300, 800}}),
            (std::vector<std::optional<bool>>{true, false}));
}

TEST(HealthRule, BothCountsLargerIsHealthyWhateverTheFirstComputationSaid) {
  EXPECT_EQ(HealthOver({{1200, 0}, {1300, 100}}),
            (std::vector<std::optional<bool>>{false, true}));
  EXPECT_EQ(HealthOver({{1200, 800}, {1300, 900}, {1400, 1000}}),
            (std::vector<std::optional<bool>>{true, true, true}));
}

// Counts are compared for difference, not growth, so 5000→300 and 4000→200 is healthy, while a
// sent count that stays at 4000 is not.
TEST(HealthRule, CountersThatStartedAgainCountAsChangedWhenBothDiffer) {
  EXPECT_EQ(HealthOver({{5000, 4000}, {300, 200}}),
            (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(HealthOver({{5000, 4000}, {300, 4000}}),
            (std::vector<std::optional<bool>>{true, false}));
}

TEST(HealthRule, NoTrafficAtAllStaysUnhealthy) {
  EXPECT_EQ(HealthOver({{0, 0}, {0, 0}}), (std::vector<std::optional<bool>>{false, false}));
}

TEST(HealthRule, PreviousEntryWithoutCountsMakesTheTierUnhealthy) {
  const SatelliteTunnelConfig config = ConfigWith({TierFor("at-1", 1)});
  Device device;
  device.peers = {PeerWith(1, 1200, 800)};
  // A previous entry whose counts are std::nullopt, as left by a missing peer, makes the tier
  // unhealthy even though both counters are non-zero.
  auto report = ComputePeerStatus(config, device,
                                  {TierTransfer{.accessTierID = "at-1", .counts = std::nullopt}});
  ASSERT_EQ(report.list.size(), 1U);
  EXPECT_EQ(report.list[0].Healthy, false);
}

TEST(HealthRule, ThePreviousEntryIsLookedUpByTheTiersOwnIdAndTheFirstOneCounts) {
  const SatelliteTunnelConfig config = ConfigWith({TierFor("at-1", 1), TierFor("at-2", 2)});
  Device device;
  device.peers = {PeerWith(1, 1200, 800), PeerWith(2, 1200, 800)};
  // at-1 matches no entry here, because at-9 is another tier, so its non-zero counters make it
  // healthy. For at-2, the first entry (1200, 800) equals the current counts, which makes it
  // unhealthy, and the later (1, 1) is ignored.
  auto report = ComputePeerStatus(
      config, device,
      {Counted("at-9", 1200, 800), Counted("at-2", 1200, 800), Counted("at-2", 1, 1)});
  ASSERT_EQ(report.list.size(), 2U);
  EXPECT_EQ(report.list[0].Healthy, true);
  EXPECT_EQ(report.list[1].Healthy, false);
}

TEST(HealthRule, TransfersFollowTheListWithCountsOnlyForPresentPeers) {
  const SatelliteTunnelConfig config = ConfigWith({TierFor("at-1", 1), TierFor("at-2", 2)});
  Device device;
  device.peers = {PeerWith(2, 30, 40)};
  // There is no peer with key 1, so at-1 gets std::nullopt counts, while at-2 records its peer's
  // 30 and 40.
  auto report = ComputePeerStatus(config, device, NoPrevious);
  EXPECT_EQ(report.transfers,
            (std::vector<TierTransfer>{TierTransfer{.accessTierID = "at-1", .counts = std::nullopt},
                                       Counted("at-2", 30, 40)}));
}

TEST(PeerStatus, EntryOfAPresentPeerCarriesTheDevicesTexts) {
  const AccessTier tier = TierFor("at-1", 1);
  Device device;
  Peer peer = PeerWith(1, 1234, 5678);
  peer.allowed_ips = {IP("10.0.0.0/8"), IP("192.168.0.0/16")};
  // The unrelated key-9 peer comes first in the device, showing that matching is by key and not by
  // position.
  device.peers = {PeerWith(9, 1, 1), peer};
  auto list = ComputePeerStatus(ConfigWith({tier}), device, NoPrevious).list;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0], (SatellitePeerStatus{.AccessTierID = "at-1",
                                          .Healthy = true,
                                          .WireguardPublicKey = tier.WireguardPublicKey,
                                          .Endpoint = "203.0.113.7:51820",
                                          .AllowedIPs = "10.0.0.0/8,192.168.0.0/16",
                                          .LatestHandshake = "0001-01-01 00:00:00 +0000 UTC",
                                          .Transfer = "1234 received, 5678 sent"}));
}

TEST(PeerStatus, PeerWithoutEndpointShowsNil) {
  Device device;
  device.peers = {PeerWith(1, 1, 1)};
  device.peers[0].endpoint.reset();
  auto list = ComputePeerStatus(ConfigWith({TierFor("at-1", 1)}), device, NoPrevious).list;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].Endpoint, "<nil>");
}

TEST(PeerStatus, HandshakeTimeIsTheDevicesTimeText) {
  Device device;
  device.peers = {PeerWith(1, 1, 1)};
  // The expected text comes from HandshakeText itself, so this checks that the device's time is
  // passed through, not its format.
  device.peers[0].last_handshake = timespec{.tv_sec = 1700000000, .tv_nsec = 500000000};
  auto list = ComputePeerStatus(ConfigWith({TierFor("at-1", 1)}), device, NoPrevious).list;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].LatestHandshake, HandshakeText(device.peers[0].last_handshake));
  EXPECT_NE(list[0].LatestHandshake, HandshakeText(std::nullopt));
}

TEST(PeerStatus, MissingPeerGivesTheConfiguredTextsAndStaysUnhealthyOneMoreRound) {
  const SatelliteTunnelConfig config = ConfigWith({TierFor("at-1", 1)});
  Computations c;
  Device without;
  without.peers = {PeerWith(7, 1200, 800)};
  // The device holds only a key-7 peer, so the tier shows its configured endpoint and allowed IPs,
  // with an empty handshake and transfer.
  auto first = c.Next(config, without);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0], (SatellitePeerStatus{.AccessTierID = "at-1",
                                           .Healthy = false,
                                           .WireguardPublicKey = KeyText(KeyOf(1)),
                                           .Endpoint = "tier-at-1.example:51820",
                                           .AllowedIPs = "100.64.0.1/32",
                                           .LatestHandshake = "",
                                           .Transfer = ""}));

  Device with;
  with.peers = {PeerWith(1, 1200, 800)};
  auto second = c.Next(config, with);
  ASSERT_EQ(second.size(), 1U);
  // The previous entry has std::nullopt counts from the missing round, so the tier stays unhealthy
  // although its peer now has traffic.
  EXPECT_EQ(second[0].Healthy, false);
  EXPECT_EQ(second[0].Transfer, "1200 received, 800 sent");

  with.peers[0].rx_bytes = 1300;
  with.peers[0].tx_bytes = 900;
  auto third = c.Next(config, with);
  ASSERT_EQ(third.size(), 1U);
  // Both counters now differ from the stored 1200 and 800, so the tier becomes healthy.
  EXPECT_EQ(third[0].Healthy, true);
}

TEST(PeerStatus, KeyTextMustMatchExactly) {
  AccessTier tier = TierFor("at-1", 1);
  // One trailing space is enough to stop the match, and the tier is then treated as if it had no
  // peer.
  tier.WireguardPublicKey += " ";
  Device device;
  device.peers = {PeerWith(1, 1, 1)};
  auto list = ComputePeerStatus(ConfigWith({tier}), device, NoPrevious).list;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].Transfer, "");
  EXPECT_EQ(list[0].Healthy, false);
}

TEST(PeerStatus, TiersInConfigurationOrderAndUnrelatedPeersLeftOut) {
  Device device;
  // The device order is 3, 2, 8, 1, but the list follows the configuration, and the key-8 peer,
  // which no tier names, does not appear.
  device.peers = {PeerWith(3, 1, 1), PeerWith(2, 1, 1), PeerWith(8, 1, 1), PeerWith(1, 1, 1)};
  auto list = ComputePeerStatus(
                  ConfigWith({TierFor("at-1", 1), TierFor("at-2", 2), TierFor("at-3", 3)}), device,
                  NoPrevious)
                  .list;
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.AccessTierID);
  EXPECT_EQ(ids, (std::vector<std::string>{"at-1", "at-2", "at-3"}));
}

TEST(PeerStatus, TwoTiersWithOneKeyBothUseTheFirstMatchingPeer) {
  Device device;
  // Both tiers take the first peer with key 1 in device order, the one with 10 and 20.
  device.peers = {PeerWith(1, 10, 20), PeerWith(1, 30, 40)};
  auto list = ComputePeerStatus(ConfigWith({TierFor("at-1", 1), TierFor("at-2", 1)}), device,
                                NoPrevious)
                  .list;
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].Transfer, "10 received, 20 sent");
  EXPECT_EQ(list[1].Transfer, "10 received, 20 sent");
}

TEST(PeerStatus, ConfigurationWithoutTiersGivesAnEmptyList) {
  Device device;
  device.peers = {PeerWith(1, 1, 1)};
  Computations c;
  c.Next(ConfigWith({TierFor("at-1", 1)}), device);
  ASSERT_EQ(c.stored().size(), 1U);
  // An empty configuration gives an empty list and also empties the stored transfers, so nothing
  // from the earlier round carries over.
  EXPECT_TRUE(c.Next(ConfigWith({}), device).empty());
  EXPECT_TRUE(c.stored().empty());
  EXPECT_TRUE(ComputePeerStatus(SatelliteTunnelConfig{}, device, NoPrevious).list.empty());
}

TEST(PeerStatus, WithoutAPreviousLookUpOnlyTheCountersDecide) {
  Device device;
  device.peers = {PeerWith(1, 1, 1)};
  // A braced empty list behaves like NoPrevious, and counters of 1 and 1 are enough to be healthy.
  auto list = ComputePeerStatus(ConfigWith({TierFor("at-1", 1)}), device, {}).list;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].Healthy, true);
}

TEST(GetPeers, EveryPeerInOrderWithItsTexts) {
  Device device;
  Peer a = PeerWith(1, 100, 200);
  a.persistent_keepalive = 25s;
  a.allowed_ips = {IP("10.0.0.0/8"), IP("192.168.0.0/16")};
  Peer b = PeerWith(2, 0, 0);
  b.endpoint.reset();
  b.allowed_ips.clear();
  device.peers = {a, b};
  // getPeers gives one entry per device peer, in device order, whether or not any tier names it.
  const std::vector<WgPeer> peers = getPeers(device);
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers[0].Endpoint, "203.0.113.7:51820");
  EXPECT_EQ(peers[0].AllowedIPs, "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(peers[0].ReceiveBytes, 100);
  EXPECT_EQ(peers[0].TransmitBytes, 200);
  EXPECT_EQ(peers[0].Keepalive, 25s);
  EXPECT_EQ(peers[1].Endpoint, "<nil>");
  EXPECT_EQ(peers[1].AllowedIPs, "");
  // No endpoint gives "<nil>", no allowed IPs gives an empty string, and an unset keepalive gives
  // zero.
  EXPECT_EQ(peers[1].Keepalive, 0ns);
  EXPECT_TRUE(getPeers(Device{}).empty());
}

TEST(WgStatusJSON, EmptyListsAreNull) {
  // An empty list is written as null, not [], both at the top level and for a device's peers.
  EXPECT_EQ(WgStatusJSON({}), "null");
  EXPECT_EQ(WgStatusJSON({WgStatus{.PublicKey = "k=", .Peers = {}}}),
            R"([{"public_key":"k=","peers":null}])");
}

TEST(WgStatusJSON, KeysInOrderAndKeepaliveInNanoseconds) {
  // 9007199254740993 is 2^53+1, a value that a double cannot hold, so the expected text shows
  // integers written exactly, and -1 passes through unchanged.
  const std::vector<WgStatus> list = {
      WgStatus{.PublicKey = KeyText(KeyOf(0)),
               .Peers = {WgPeer{.Endpoint = "[fe80::1%eth0]:51820",
                                .AllowedIPs = "10.0.0.0/8,192.168.0.0/16",
                                .ReceiveBytes = 9007199254740993,
                                .TransmitBytes = -1,
                                .Keepalive = 25s},
                         WgPeer{.Endpoint = "<nil>", .AllowedIPs = ""}}},
      WgStatus{.PublicKey = "<&>", .Peers = {}},
  };
  EXPECT_EQ(WgStatusJSON(list),
            R"([{"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","peers":[)"
            R"({"endpoint":"[fe80::1%eth0]:51820","allowed_ips":"10.0.0.0/8,192.168.0.0/16",)"
            R"("receive_bytes":9007199254740993,"transmit_bytes":-1,"keepalive":25000000000},)"
            R"({"endpoint":"\u003cnil\u003e","allowed_ips":"","receive_bytes":0,)"
            R"("transmit_bytes":0,"keepalive":0}]},)"
            R"({"public_key":"\u003c\u0026\u003e","peers":null}])");
}

TEST(WgStatusJSON, DeviceListFromGetPeers) {
  Device device;
  device.public_key = KeyOf(0xff);
  device.peers = {PeerWith(1, 5, 6)};
  // This is the full path from a device to JSON text: the device key through KeyText and its peers
  // through getPeers.
  const std::string json =
      WgStatusJSON({WgStatus{.PublicKey = KeyText(device.public_key), .Peers = getPeers(device)}});
  EXPECT_EQ(json, R"([{"public_key":"//////////////////////////////////////////8=","peers":[)"
                  R"({"endpoint":"203.0.113.7:51820","allowed_ips":"10.1.0.0/16",)"
                  R"("receive_bytes":5,"transmit_bytes":6,"keepalive":0}]}])");
}

}  // namespace
}  // namespace zorlin::tunnel
