/*
 * Tests the JSON encoding and decoding of tunnel configuration and peer status records, along with
 * their log and message texts. ToJSON writes keys in field order, escapes HTML-sensitive and
 * line-separator characters and replaces invalid UTF-8. The decoders match keys regardless of
 * letter case, let later duplicates win and skip unknown keys. A wrong type fails the whole
 * record, with a path to the field. Round trips check that encoding and then decoding gives back
 * an equal record, and the sanitize and formatting tests check that the private key never reaches
 * a log or message text.
 */
#include "servicetunnel/satellite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/message_format.h"

namespace zorlin::servicetunnel {
namespace {

using Texts = std::vector<std::string>;

// Key value that the log and message tests search for, to prove it was left out.
constexpr std::string_view kPrivateKey = "cHJpdi1rZXk=";

// Every field is set, except that the second tier holds only its two IDs, so its Healthy stays
// absent and its other fields are empty. LastStatusUpdatedAt keeps its default of 0. The equality
// cases rely on tier 0 being healthy and tier 1 having no Healthy.
SatelliteTunnelConfig FullConfig() {
  return SatelliteTunnelConfig{
      .ID = "cfg-1",
      .OrgID = "org-1",
      .Name = "conn-a",
      .DisplayName = "Connector A",
      .TunnelIPAddress = "100.64.0.2",
      .Keepalive = 25,
      .Status = "Active",
      .WireguardPublicKey = "cHViLWtleQ==",
      .WireguardPrivateKey = std::string(kPrivateKey),
      .CIDRs = Texts{"10.0.0.0/8", "192.168.1.0/24"},
      .AccessTiers =
          std::vector<AccessTier>{
              {.SatelliteTunnelPeerID = "peer-1",
               .AccessTierID = "at-1",
               .Healthy = true,
               .WireguardPublicKey = "YXQtMQ==",
               .Endpoint = "at1.example.net:51820",
               .AllowedIPs = "100.64.0.1/32",
               .AccessTierName = "tier-one"},
              {.SatelliteTunnelPeerID = "peer-2", .AccessTierID = "at-2"},
          },
      .CreatedAt = 1700000000,
      .UpdatedAt = 1700000500,
      .APIKeyID = "key-1",
      .ConnectorVersion = "1.3.0",
      .HostInfo = HostInfo{.Name = "gw", .IPAddresses = Texts{"127.0.0.1/8", "10.0.0.5/24"}},
      .SSHCAPublicKey = "ssh-ed25519 AAAAC3 ca",
      .CreatedBy = "alice",
      .UpdatedBy = "bob",
  };
}

// Exact ToJSON output for FullConfig. The second tier shows that empty tier fields and an absent
// healthy are left out, and no last_status_updated_at key is written.
constexpr std::string_view kFullConfigJSON =
    R"({"id":"cfg-1","org_id":"org-1","name":"conn-a","display_name":"Connector A",)"
    R"("tunnel_ip_address":"100.64.0.2","keepalive":25,"status":"Active",)"
    R"("wireguard_public_key":"cHViLWtleQ==","wireguard_private_key":"cHJpdi1rZXk=",)"
    R"("cidrs":["10.0.0.0/8","192.168.1.0/24"],"access_tiers":[)"
    R"({"satellite_tunnel_peer_id":"peer-1","access_tier_id":"at-1","healthy":true,)"
    R"("wireguard_public_key":"YXQtMQ==","endpoint":"at1.example.net:51820",)"
    R"("allowed_ips":"100.64.0.1/32","access_tier_name":"tier-one"},)"
    R"({"satellite_tunnel_peer_id":"peer-2","access_tier_id":"at-2"}],)"
    R"("created_at":1700000000,"updated_at":1700000500,"api_key_id":"key-1",)"
    R"("connector_version":"1.3.0",)"
    R"("host_info":{"name":"gw","ip_addresses":["127.0.0.1/8","10.0.0.5/24"]},)"
    R"("ssh_ca_public_key":"ssh-ed25519 AAAAC3 ca","created_by":"alice","updated_by":"bob"})";

// ToJSON output for a default config. Fields that are always written appear with empty values, and
// absent lists appear as null. Status, the private key, both timestamps, api_key_id,
// connector_version, host_info and ssh_ca_public_key are left out when empty or zero.
constexpr std::string_view kEmptyConfigJSON =
    R"({"id":"","org_id":"","name":"","display_name":"","tunnel_ip_address":"","keepalive":0,)"
    R"("wireguard_public_key":"","cidrs":null,"access_tiers":null,"created_by":"","updated_by":""})";

// Returns s quoted and escaped as JSON, for comparison with the expected texts.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Output

TEST(AppendJSONString, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"host<1>:51820", R"("host\u003c1\u003e:51820")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"h\u00e9 \u4e16 \U0001F600", "\"h\u00e9 \u4e16 \U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"ok\xe2\x80\xa8\xff<", R"("ok\u2028\ufffd\u003c")"},
  };
  // The input is shown through util::Quote on failure, because it may hold raw control bytes and
  // invalid bytes.
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << util::Quote(c.in);
}

TEST(AppendJSONString, Appends) {
  std::string out = "x=";
  // Appends to the existing text instead of replacing it.
  AppendJSONString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(ToJSON, ConfigKeysInFieldOrder) { EXPECT_EQ(ToJSON(FullConfig()), kFullConfigJSON); }

TEST(ToJSON, EmptyConfigOmitsOnlyOmittableFields) {
  EXPECT_EQ(ToJSON(SatelliteTunnelConfig{}), kEmptyConfigJSON);
}

TEST(ToJSON, ConfigLists) {
  struct Case {
    std::optional<Texts> cidrs;
    std::optional<std::vector<AccessTier>> tiers;
    std::string_view want_fragment;
  };
  // An absent list is written as null and a present empty one as [], so the two stay distinct. A
  // default AccessTier writes only its two ID fields.
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"("cidrs":null,"access_tiers":null)"},
      {Texts{}, std::vector<AccessTier>{}, R"("cidrs":[],"access_tiers":[])"},
      {Texts{"10.1.0.0/16"}, std::vector<AccessTier>{AccessTier{}},
       R"("cidrs":["10.1.0.0/16"],"access_tiers":[{"satellite_tunnel_peer_id":"","access_tier_id":""}])"},
  };
  for (const auto& c : cases) {
    SatelliteTunnelConfig config;
    config.CIDRs = c.cidrs;
    config.AccessTiers = c.tiers;
    EXPECT_NE(ToJSON(config).find(c.want_fragment), std::string::npos) << ToJSON(config);
  }
}

TEST(ToJSON, ConfigHostInfo) {
  SatelliteTunnelConfig config;
  // A present but default HostInfo is written with an empty name and a null address list. An
  // absent one leaves out the host_info key entirely.
  config.HostInfo = HostInfo{};
  EXPECT_NE(ToJSON(config).find(R"("host_info":{"name":"","ip_addresses":null})"),
            std::string::npos);
  config.HostInfo.reset();
  EXPECT_EQ(ToJSON(config).find("host_info"), std::string::npos);
}

TEST(ToJSON, AccessTierHealthy) {
  struct Case {
    std::optional<bool> healthy;
    std::string_view want;
  };
  // healthy is left out when absent and written as false or true otherwise, so the three states
  // differ on the wire.
  const Case cases[] = {
      {std::nullopt, R"({"satellite_tunnel_peer_id":"p","access_tier_id":"a"})"},
      {false, R"({"satellite_tunnel_peer_id":"p","access_tier_id":"a","healthy":false})"},
      {true, R"({"satellite_tunnel_peer_id":"p","access_tier_id":"a","healthy":true})"},
  };
  for (const auto& c : cases) {
    const AccessTier tier{
        .SatelliteTunnelPeerID = "p", .AccessTierID = "a", .Healthy = c.healthy};
    EXPECT_EQ(ToJSON(tier), c.want);
  }
}

TEST(ToJSON, EndpointEscaped) {
  const AccessTier tier{.Endpoint = "<at>:51820"};
  EXPECT_NE(ToJSON(tier).find(R"("endpoint":"\u003cat\u003e:51820")"), std::string::npos);
  EXPECT_EQ(ToJSON(tier).find('<'), std::string::npos);
}

TEST(ToJSON, InvalidUTF8BecomesReplacement) {
  // A lone 0xff and a trailing 0xc3 with no continuation byte are each replaced by U+FFFD, whether
  // in a plain string or inside a list.
  const HostInfo host{.Name = "gw\xff", .IPAddresses = Texts{"10.0.0.1/8\xc3"}};
  EXPECT_EQ(ToJSON(host), R"({"name":"gw\ufffd","ip_addresses":["10.0.0.1/8\ufffd"]})");
}

TEST(ToJSON, PeerStatusAlwaysWritesEveryField) {
  struct Case {
    std::optional<bool> healthy;
    std::string_view want;
  };
  // Unlike AccessTier, SatellitePeerStatus writes every field even when it is empty, and an absent
  // healthy appears as null.
  const Case cases[] = {
      {std::nullopt,
       R"({"access_tier_id":"","healthy":null,"wireguard_public_key":"","endpoint":"",)"
       R"("allowed_ips":"","latest_handshake":"","transfer":""})"},
      {false, R"({"access_tier_id":"","healthy":false,"wireguard_public_key":"","endpoint":"",)"
              R"("allowed_ips":"","latest_handshake":"","transfer":""})"},
      {true, R"({"access_tier_id":"","healthy":true,"wireguard_public_key":"","endpoint":"",)"
             R"("allowed_ips":"","latest_handshake":"","transfer":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(SatellitePeerStatus{.Healthy = c.healthy}), c.want);
}

TEST(ToJSON, PeersStatus) {
  const SatellitePeerStatus peer{.AccessTierID = "at-1",
                                 .Healthy = true,
                                 .WireguardPublicKey = "YXQtMQ==",
                                 .Endpoint = "198.51.100.7:51820",
                                 .AllowedIPs = "100.64.0.1/32,10.9.0.0/16",
                                 .LatestHandshake = "2024-01-02 03:04:05 +0000 UTC",
                                 .Transfer = "1024 received, 2048 sent"};
  struct Case {
    std::string_view name;
    PeersStatus status;
    std::string_view want;
  };
  // connector_version is left out only when absent, not when empty, and host_info is left out when
  // absent. peers is always written, as null when absent.
  const Case cases[] = {
      {"absent everything", PeersStatus{}, R"({"peers":null})"},
      {"empty peers", PeersStatus{.Peers = std::vector<SatellitePeerStatus>{}}, R"({"peers":[]})"},
      {"empty version is still written", PeersStatus{.ConnectorVersion = ""},
       R"({"connector_version":"","peers":null})"},
      {"host without addresses",
       PeersStatus{.ConnectorVersion = "1.3.0", .HostInfo = HostInfo{.Name = "gw"}},
       R"({"connector_version":"1.3.0","host_info":{"name":"gw","ip_addresses":null},"peers":null})"},
      {"full",
       PeersStatus{
           .ConnectorVersion = "1.3.0",
           .HostInfo = HostInfo{.Name = "gw", .IPAddresses = Texts{"127.0.0.1/8", "10.0.0.5/24"}},
           .Peers = std::vector<SatellitePeerStatus>{peer}},
       R"({"connector_version":"1.3.0","host_info":{"name":"gw","ip_addresses":["127.0.0.1/8",)"
       R"("10.0.0.5/24"]},"peers":[{"access_tier_id":"at-1","healthy":true,)"
       R"("wireguard_public_key":"YXQtMQ==","endpoint":"198.51.100.7:51820",)"
       R"("allowed_ips":"100.64.0.1/32,10.9.0.0/16","latest_handshake":"2024-01-02 03:04:05 +0000 UTC",)"
       R"("transfer":"1024 received, 2048 sent"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.status), c.want) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Input

TEST(Decode, Configurations) {
  // Keys match regardless of letter case, with Unicode folding beyond ASCII: KELVIN SIGN (U+212A)
  // matches k and LONG S (U+017F) matches s. Any other difference, even a trailing space, makes a
  // key unknown, and unknown keys are skipped whatever value they hold. Among duplicates the later
  // key wins, whether or not it is the exact-case one.
  struct Case {
    std::string_view name;
    std::string_view body;
    SatelliteTunnelConfig want;
  };
  // A null leaves a string as it was, so "id":null after "id":"i" keeps "i", but it resets a list
  // to absent. Null entries inside a list become an empty string or a default AccessTier. healthy
  // is absent both when missing and when null. A repeated host_info fills the existing record
  // instead of replacing it, so the name from the first object and the addresses from the second
  // both survive.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"top-level null", "null", {}},
      {"other letter cases",
       R"({"ID":"x","Tunnel_IP_Address":"100.64.0.2","KeepAlive":7})",
       {.ID = "x", .TunnelIPAddress = "100.64.0.2", .Keepalive = 7}},
      {"folding beyond ASCII",
       "{\"\u212Aeepalive\":3,\"\u017Ftatus\":\"up\"}",
       {.Keepalive = 3, .Status = "up"}},
      {"a near miss is unknown", R"({"idx":"x","i_d":"y","keepalive ":4})", {}},
      {"later duplicate wins whatever its case", R"({"name":"a","NAME":"b"})", {.Name = "b"}},
      {"exact key after folded one", R"({"NAME":"b","name":"a"})", {.Name = "a"}},
      {"unknown keys ignored",
       R"({"extra":{"deep":[1,{"x":null}]},"id":"i","other":"<"})",
       {.ID = "i"}},
      {"nulls leave empty values",
       R"({"id":null,"keepalive":null,"cidrs":null,"access_tiers":null,"host_info":null,)"
       R"("created_at":null})",
       {}},
      {"null after a value resets a list only",
       R"({"id":"i","id":null,"cidrs":["a"],"cidrs":null})",
       {.ID = "i"}},
      {"empty lists stay present",
       R"({"cidrs":[],"access_tiers":[]})",
       {.CIDRs = Texts{}, .AccessTiers = std::vector<AccessTier>{}}},
      {"null list entries are empty",
       R"({"cidrs":[null,"b"],"access_tiers":[null]})",
       {.CIDRs = Texts{"", "b"}, .AccessTiers = std::vector<AccessTier>{AccessTier{}}}},
      {"healthy absent, null, false, true",
       R"({"access_tiers":[{},{"healthy":null},{"healthy":false},{"Healthy":true}]})",
       {.AccessTiers =
            std::vector<AccessTier>{AccessTier{}, AccessTier{}, AccessTier{.Healthy = false},
                                    AccessTier{.Healthy = true}}}},
      {"host info merges a repeated key",
       R"({"host_info":{"name":"gw"},"host_info":{"ip_addresses":[]}})",
       {.HostInfo = HostInfo{.Name = "gw", .IPAddresses = Texts{}}}},
      {"last_status_updated_at is not read", R"({"last_status_updated_at":5})", {}},
      {"escapes decode",
       R"({"endpoint":"x","name":"\u003c\u0026\u003e \"q\" \\ \/ \u00e9"})",
       {.Name = "<&> \"q\" \\ / \u00e9"}},
      {"invalid UTF-8 becomes U+FFFD", "{\"name\":\"gw\xff\xfe!\"}", {.Name = "gw\uFFFD\uFFFD!"}},
      {"unpaired surrogates become U+FFFD",
       R"({"name":"a\ud800b\udc00c\ud83d\ude00","id":"\"\ud800"})",
       {.ID = "\"\uFFFD", .Name = "a\uFFFDb\uFFFDc\U0001F600"}},
      {"integer range",
       R"({"keepalive":-9223372036854775808,"created_at":9223372036854775807,"updated_at":-0})",
       {.Keepalive = INT64_MIN, .CreatedAt = INT64_MAX}},
      {"whitespace around tokens",
       " \n\t{ \"id\" : \"x\" , \"keepalive\" : 25 }\n",
       {.ID = "x", .Keepalive = 25}},
  };
  // A paired surrogate escape decodes to the supplementary character. An unpaired high or low
  // surrogate becomes U+FFFD, as does each raw invalid byte. Integers span the full signed 64-bit
  // range, and -0 decodes to 0.
  for (const auto& c : cases) {
    const auto got = DecodeSatelliteTunnelConfig(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << ToJSON(*got);
  }
}

// Decoding the exact ToJSON output of FullConfig gives FullConfig back, LastStatusUpdatedAt
// included, since it is 0 on both sides.
TEST(Decode, FullConfiguration) {
  const auto got = DecodeSatelliteTunnelConfig(kFullConfigJSON);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, FullConfig());
}

TEST(Decode, WrongTypesFailTheWholeRecord) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Messages name the field by its lowercase key even when it was sent in capitals, and use list
  // indexes and dotted paths for inner fields. A number with a fraction or an exponent fails even
  // when its value is whole, as 25.0 and 1e2 do, and the message quotes the number as sent.
  // Integers outside the signed 64-bit range fail too. The first bad field ends decoding, so later
  // valid fields change nothing. A top level that is not an object is reported against "JSON
  // value".
  const Case cases[] = {
      {R"({"keepalive":"25"})", R"(cannot decode "keepalive": expected a number, got string)"},
      {R"({"KEEPALIVE":true})", R"(cannot decode "keepalive": expected a number, got boolean)"},
      {R"({"keepalive":25.0})", R"(cannot decode "keepalive": number 25.0 is not an integer)"},
      {R"({"keepalive":1e2})", R"(cannot decode "keepalive": number 1e2 is not an integer)"},
      {R"({"created_at":9223372036854775808})",
       R"(cannot decode "created_at": number 9223372036854775808 is out of range for a 64-bit integer)"},
      {R"({"created_at":-9223372036854775809})",
       R"(cannot decode "created_at": number -9223372036854775809 is out of range for a 64-bit integer)"},
      {R"({"created_at":18446744073709551616})",
       R"(cannot decode "created_at": number 18446744073709551616 is out of range for a 64-bit integer)"},
      {R"({"created_at":-1.5E3})",
       R"(cannot decode "created_at": number -1.5E3 is not an integer)"},
      {R"({"id":5})", R"(cannot decode "id": expected a string, got number)"},
      {R"({"id":{}})", R"(cannot decode "id": expected a string, got object)"},
      {R"({"cidrs":"10.0.0.0/8"})", R"(cannot decode "cidrs": expected an array, got string)"},
      {R"({"cidrs":["a",1]})", R"(cannot decode "cidrs[1]": expected a string, got number)"},
      {R"({"access_tiers":{}})", R"(cannot decode "access_tiers": expected an array, got object)"},
      {R"({"access_tiers":[{},"x"]})",
       R"(cannot decode "access_tiers[1]": expected an object, got string)"},
      {R"({"access_tiers":[{"healthy":"true"}]})",
       R"(cannot decode "access_tiers[0].healthy": expected a boolean, got string)"},
      {R"({"access_tiers":[{"healthy":1}]})",
       R"(cannot decode "access_tiers[0].healthy": expected a boolean, got number)"},
      {R"({"host_info":[]})", R"(cannot decode "host_info": expected an object, got array)"},
      {R"({"host_info":{"ip_addresses":[false]}})",
       R"(cannot decode "host_info.ip_addresses[0]": expected a string, got boolean)"},
      {R"({"id":"ok","keepalive":"25","name":"later"})",
       R"(cannot decode "keepalive": expected a number, got string)"},
      {"[]", "cannot decode JSON value: expected an object, got array"},
      {R"("text")", "cannot decode JSON value: expected an object, got string"},
  };
  for (const auto& c : cases) {
    const auto got = DecodeSatelliteTunnelConfig(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
}

TEST(Decode, SyntaxErrors) {
  // Each body breaks the JSON syntax: empty or blank input, single quotes, a trailing comma, a raw
  // line feed inside a string, a leading invalid byte, a leading zero, an exponent too large for a
  // double and an unknown escape. 1e400 counts as a syntax error here, while 1e2 parses and then
  // fails as a non-integer.
  const std::string_view bodies[] = {
      "",
      "   ",
      "not json",
      "{",
      R"({"id":})",
      R"({"id":"x",})",
      "{'id':'x'}",
      R"({"id":"unterminated)",
      "{\"id\":\"raw\ncontrol\"}",
      "\xff{}",
      R"({"keepalive":01})",
      R"({"keepalive":1e400})",
      R"({"id":"\x"})",
  };
  for (const auto body : bodies) {
    const auto got = DecodeSatelliteTunnelConfig(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message().starts_with("invalid JSON: ")) << got.error().message();
    // The message must use the decoder's own wording, without the parser's internal exception tag.
    EXPECT_EQ(got.error().message().find("[json.exception"), std::string::npos)
        << got.error().message();
  }
}

// A command center that writes the key into its JSON by hand, line feed and all, makes the key
// the token the parser fails on; the error keeps its length only.
TEST(Decode, SyntaxErrorsNeverQuoteTheFailingToken) {
  const std::string key = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  // The key ends in four ways: with a raw line feed, with a tab and then end of input, with end of
  // input alone, and with the invalid escape \q.
  const std::string bodies[] = {
      R"({"data":{"wireguard_private_key":")" + key + "\n\"}}",
      R"({"data":{"wireguard_private_key":")" + key + "\t",
      R"({"data":{"wireguard_private_key":")" + key,
      R"({"data":{"wireguard_private_key":")" + key + R"(\q"}})",
  };
  for (const auto& body : bodies) {
    const auto got = DecodeEnvelope(body);
    ASSERT_FALSE(got.has_value()) << body;
    const std::string message = got.error().message();
    EXPECT_TRUE(message.starts_with("invalid JSON: ")) << message;
    EXPECT_NE(message.find("last read: a token of "), std::string::npos) << message;
    // The search uses two 8-character slices, one from the start and one from offset 30, so it
    // catches the key quoted whole or in part.
    EXPECT_EQ(message.find(key.substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find(key.substr(30, 8)), std::string::npos) << message;
  }
}

TEST(Decode, NestingIsBounded) {
  // nested(d) wraps d arrays in one object, so it is d + 1 levels deep. 9999 gives 10000 levels,
  // the most allowed, and 10000 gives 10001, which fails.
  const auto nested = [](std::size_t depth) {
    return R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(DecodeSatelliteTunnelConfig(nested(1000)).has_value());
  EXPECT_TRUE(DecodeSatelliteTunnelConfig(nested(9999)).has_value());
  EXPECT_FALSE(DecodeSatelliteTunnelConfig(nested(10000)).has_value());
  // Twice the limit still gives the plain depth message, not a parser error.
  const auto deep = DecodeSatelliteTunnelConfig(nested(20000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON: nested more than 10000 levels deep");
}

TEST(DecodeEnvelope, Bodies) {
  struct Case {
    std::string_view name;
    std::string body;
    SatelliteTunnelConfig want;
  };
  // The configuration sits under "data", matched regardless of case. A missing or null data, or a
  // null body, gives a default config. Decoding stops after the first complete JSON value, so
  // anything after it is ignored, even a second object or invalid bytes. updated_at is returned
  // here as sent.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"null data", R"({"data":null})", {}},
      {"null body", "null", {}},
      {"full", "{\"data\":" + std::string(kFullConfigJSON) + "}", FullConfig()},
      {"key in capitals", R"({"DATA":{"ID":"x"}})", {.ID = "x"}},
      {"sibling keys ignored",
       R"({"meta":{"page":1},"data":{"id":"x"},"error":null})",
       {.ID = "x"}},
      {"trailing text ignored", R"({"data":{"id":"x"}} and then some <garbage>)", {.ID = "x"}},
      {"second value ignored", R"({"data":{"id":"x"}}{"data":{"id":"y"}})", {.ID = "x"}},
      {"broken text after the value ignored",
       "{\"data\":{\"id\":\"x\"}}\n{\"data\":\xff",
       {.ID = "x"}},
      {"updated_at left as sent", R"({"data":{"updated_at":99}})", {.UpdatedAt = 99}},
  };
  for (const auto& c : cases) {
    const auto got = DecodeEnvelope(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeEnvelope, Failures) {
  struct Case {
    std::string_view body;
    std::string_view want;  // empty: any syntax error
  };
  // Type errors inside data carry "data." in their path, and a data value that is not an object is
  // reported against "data" itself. A case with an empty want may fail with any syntax message, as
  // the envelope missing its closing brace does.
  const Case cases[] = {
      {R"({"data":{"keepalive":"25"}})",
       R"(cannot decode "data.keepalive": expected a number, got string)"},
      {R"({"data":[]})", R"(cannot decode "data": expected an object, got array)"},
      {R"({"data":"x"})", R"(cannot decode "data": expected an object, got string)"},
      {"[]", "cannot decode JSON value: expected an object, got array"},
      {"", ""},
      {"<html>denied</html>", ""},
      {R"({"data":{"id":"x"})", ""},
  };
  for (const auto& c : cases) {
    const auto got = DecodeEnvelope(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Decode, OtherRecords) {
  // The other decoders follow the same case-insensitive key rules.
  const auto host = DecodeHostInfo(R"({"Name":"gw","IP_ADDRESSES":["::1/128"]})");
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_EQ(*host, (HostInfo{.Name = "gw", .IPAddresses = Texts{"::1/128"}}));

  const auto tier = DecodeAccessTier(R"({"access_tier_id":"a","healthy":false})");
  ASSERT_TRUE(tier.has_value()) << tier.error().message();
  EXPECT_EQ(*tier, (AccessTier{.AccessTierID = "a", .Healthy = false}));

  // A null healthy decodes as absent, so this record equals one with only Transfer set.
  const auto peer =
      DecodeSatellitePeerStatus(R"({"healthy":null,"transfer":"1 received, 2 sent"})");
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  EXPECT_EQ(*peer, (SatellitePeerStatus{.Transfer = "1 received, 2 sent"}));

  // A null connector_version stays absent, while a number there fails the record, as does a string
  // healthy inside a peer.
  const auto status = DecodePeersStatus(R"({"connector_version":null,"peers":[]})");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, (PeersStatus{.Peers = std::vector<SatellitePeerStatus>{}}));

  EXPECT_FALSE(DecodePeersStatus(R"({"connector_version":1})").has_value());
  EXPECT_FALSE(DecodePeersStatus(R"({"peers":[{"healthy":"yes"}]})").has_value());
}

// ---------------------------------------------------------------------------------------------
// Round trips

TEST(RoundTrip, Configurations) {
  // odd holds characters that need each kind of escape, present but empty lists and HostInfo, and
  // the int64 extremes. The test checks that escaping, absent-versus-empty and the integer range
  // survive a full trip.
  SatelliteTunnelConfig odd = FullConfig();
  odd.Name = "a<b>&c\u2028\u2029\"\\\n\x01 \u00e9\U0001F600";
  odd.CIDRs = Texts{};
  odd.AccessTiers = std::vector<AccessTier>{};
  odd.HostInfo = HostInfo{};
  odd.Keepalive = INT64_MIN;
  odd.CreatedAt = INT64_MAX;
  const SatelliteTunnelConfig cases[] = {SatelliteTunnelConfig{}, FullConfig(), odd};
  // Each record must decode back equal both bare and wrapped in an envelope, and re-encoding the
  // decoded record must give the same text. LastStatusUpdatedAt is 0 in every case, so it matches
  // even though none of this JSON carries it.
  for (const auto& config : cases) {
    const std::string json = ToJSON(config);
    const auto direct = DecodeSatelliteTunnelConfig(json);
    ASSERT_TRUE(direct.has_value()) << json << ": " << direct.error().message();
    EXPECT_EQ(*direct, config) << json;
    const auto enveloped = DecodeEnvelope("{\"data\":" + json + "}");
    ASSERT_TRUE(enveloped.has_value()) << enveloped.error().message();
    EXPECT_EQ(*enveloped, config) << json;
    EXPECT_EQ(ToJSON(*direct), json);
  }
}

TEST(RoundTrip, PeersStatus) {
  // Covers healthy as null, false and true, an empty connector_version and an empty address list,
  // each of which must come back unchanged.
  const PeersStatus cases[] = {
      PeersStatus{},
      PeersStatus{.Peers = std::vector<SatellitePeerStatus>{}},
      PeersStatus{
          .ConnectorVersion = "",
          .HostInfo = HostInfo{.Name = "gw", .IPAddresses = Texts{}},
          .Peers =
              std::vector<SatellitePeerStatus>{
                  {.AccessTierID = "a", .Healthy = std::nullopt},
                  {.AccessTierID = "b", .Healthy = false},
                  {.AccessTierID = "c", .Healthy = true, .Transfer = "0 received, 0 sent"}}},
  };
  for (const auto& status : cases) {
    const std::string json = ToJSON(status);
    const auto got = DecodePeersStatus(json);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().message();
    EXPECT_EQ(*got, status) << json;
  }
}

TEST(RoundTrip, InvalidUTF8SettlesAfterOneTrip) {
  SatelliteTunnelConfig config;
  // 0xc3 opens a two-byte sequence, but "(" is not a continuation byte, so ToJSON writes U+FFFD in
  // its place and the decoded name holds that character instead of the raw byte.
  config.DisplayName = "bad\xc3(";
  const auto got = DecodeSatelliteTunnelConfig(ToJSON(config));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->DisplayName, "bad\uFFFD(");
}

// ---------------------------------------------------------------------------------------------
// Equality

TEST(Equality, EveryFieldCounts) {
  struct Case {
    std::string_view name;
    void (*change)(SatelliteTunnelConfig&);
    bool equal;
  };
  // Each case changes one thing and must make the record unequal to FullConfig. Absent versus
  // empty, list order and all three states of Healthy count. Tier 1 has no Healthy in FullConfig,
  // so setting it to false makes a difference. Sanitize counts as a change because it empties the
  // private key.
  const Case cases[] = {
      {"unchanged", [](SatelliteTunnelConfig&) {}, true},
      {"cidrs absent vs empty", [](SatelliteTunnelConfig& c) { c.CIDRs = Texts{}; }, false},
      {"cidrs empty vs absent", [](SatelliteTunnelConfig& c) { c.CIDRs.reset(); }, false},
      {"cidrs order",
       [](SatelliteTunnelConfig& c) {
         c.CIDRs = Texts{"192.168.1.0/24", "10.0.0.0/8"};
       },
       false},
      {"tiers absent", [](SatelliteTunnelConfig& c) { c.AccessTiers.reset(); }, false},
      {"tiers empty", [](SatelliteTunnelConfig& c) { c.AccessTiers->clear(); }, false},
      {"tiers order",
       [](SatelliteTunnelConfig& c) { std::swap((*c.AccessTiers)[0], (*c.AccessTiers)[1]); },
       false},
      {"healthy absent vs false",
       [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].Healthy = false; }, false},
      {"healthy true vs false",
       [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].Healthy = false; }, false},
      {"healthy true vs absent",
       [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].Healthy.reset(); }, false},
      {"tier endpoint", [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[0].Endpoint += "1"; },
       false},
      {"tier name", [](SatelliteTunnelConfig& c) { (*c.AccessTiers)[1].AccessTierName = "x"; },
       false},
      {"host info absent", [](SatelliteTunnelConfig& c) { c.HostInfo.reset(); }, false},
      {"host addresses absent vs empty",
       [](SatelliteTunnelConfig& c) { c.HostInfo->IPAddresses = Texts{}; }, false},
      {"last_status_updated_at", [](SatelliteTunnelConfig& c) { c.LastStatusUpdatedAt = 1; },
       false},
      {"updated_at as sent", [](SatelliteTunnelConfig& c) { c.UpdatedAt = 1700000999; }, false},
      {"created_at", [](SatelliteTunnelConfig& c) { c.CreatedAt = 1; }, false},
      {"keepalive", [](SatelliteTunnelConfig& c) { c.Keepalive = 26; }, false},
      {"private key", [](SatelliteTunnelConfig& c) { c.Sanitize(); }, false},
      {"carried text", [](SatelliteTunnelConfig& c) { c.UpdatedBy = "carol"; }, false},
      {"ssh ca key", [](SatelliteTunnelConfig& c) { c.SSHCAPublicKey.clear(); }, false},
  };
  for (const auto& c : cases) {
    SatelliteTunnelConfig changed = FullConfig();
    c.change(changed);
    // Both operand orders are checked, so a one-sided comparison cannot pass.
    EXPECT_EQ(changed == FullConfig(), c.equal) << c.name;
    EXPECT_EQ(FullConfig() == changed, c.equal) << c.name;
  }
}

// The command-center client zeroes updated_at on receipt, so a configuration re-sent with only a
// new timestamp compares equal to the one received before.
TEST(Equality, UpdatedAtZeroedOnReceipt) {
  auto first = DecodeEnvelope(R"({"data":{"id":"x","updated_at":100}})");
  auto second = DecodeEnvelope(R"({"data":{"id":"x","updated_at":200}})");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Before zeroing, the two records differ only in updated_at.
  EXPECT_NE(*first, *second);
  first->UpdatedAt = 0;
  second->UpdatedAt = 0;
  EXPECT_EQ(*first, *second);
}

TEST(Equality, StatusRecords) {
  // Absent and present-but-empty values are unequal for lists, for connector_version and for
  // Healthy, while equal Healthy values compare equal.
  EXPECT_NE(PeersStatus{}, PeersStatus{.Peers = std::vector<SatellitePeerStatus>{}});
  EXPECT_NE(PeersStatus{}, PeersStatus{.ConnectorVersion = ""});
  EXPECT_NE(SatellitePeerStatus{}, SatellitePeerStatus{.Healthy = false});
  EXPECT_EQ(SatellitePeerStatus{.Healthy = true}, SatellitePeerStatus{.Healthy = true});
  EXPECT_NE(HostInfo{}, HostInfo{.IPAddresses = Texts{}});
}

// ---------------------------------------------------------------------------------------------
// Log texts

TEST(Sanitize, RedactsPrivateKey) {
  const SatelliteTunnelConfig config = FullConfig();
  const std::string text = SanitizeConnectorTunnelConfig(config);
  EXPECT_EQ(text.find(kPrivateKey), std::string::npos) << text;
  EXPECT_NE(text.find(R"("wireguard_private_key":"[redacted]")"), std::string::npos) << text;
  EXPECT_EQ(config, FullConfig());  // the caller's record is untouched

  // The expected text is the full JSON with only the key's value swapped, so nothing else may
  // differ.
  std::string want(kFullConfigJSON);
  want.replace(want.find(kPrivateKey), kPrivateKey.size(), "[redacted]");
  EXPECT_EQ(text, want);
}

TEST(Sanitize, EmptyKeyStillShownRedacted) {
  SatelliteTunnelConfig config;
  config.ID = "x";
  // ToJSON leaves an empty key out, but the sanitized text still writes the key, as [redacted],
  // right after the public key.
  EXPECT_EQ(SanitizeConnectorTunnelConfig(config),
            R"({"id":"x","org_id":"","name":"","display_name":"","tunnel_ip_address":"",)"
            R"("keepalive":0,"wireguard_public_key":"","wireguard_private_key":"[redacted]",)"
            R"("cidrs":null,"access_tiers":null,"created_by":"","updated_by":""})");
}

TEST(Sanitize, TierWithoutHealthyLoggedWithoutIt) {
  // The decoded tier has no healthy, so the sanitized text does not mention it, and its endpoint
  // is escaped as in ToJSON.
  const auto config = DecodeEnvelope(
      R"({"data":{"access_tiers":[{"access_tier_id":"a","endpoint":"h<1>:51820"}]}})");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const std::string text = SanitizeConnectorTunnelConfig(*config);
  EXPECT_NE(text.find(R"("access_tiers":[{"satellite_tunnel_peer_id":"","access_tier_id":"a",)"
                      R"("endpoint":"h\u003c1\u003e:51820"}])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("healthy"), std::string::npos) << text;
}

TEST(Sanitize, MemberEmptiesKeyInPlace) {
  SatelliteTunnelConfig config = FullConfig();
  // Sanitize empties the key in the record itself, and ToJSON then leaves the field out. Every
  // other field stays as in FullConfig.
  config.Sanitize();
  EXPECT_TRUE(config.WireguardPrivateKey.empty());
  EXPECT_EQ(ToJSON(config).find("wireguard_private_key"), std::string::npos);
  SatelliteTunnelConfig want = FullConfig();
  want.WireguardPrivateKey.clear();
  EXPECT_EQ(config, want);
}

TEST(MessageText, AccessTierTexts) {
  const AccessTier tier{.SatelliteTunnelPeerID = "p1",
                        .AccessTierID = "at-1",
                        .WireguardPublicKey = "YXQtMQ==",
                        .Endpoint = "h:51820",
                        .AllowedIPs = "100.64.0.1",
                        .AccessTierName = "one"};
  // %+v prints each field as Name:value in field order, while %v prints only the values, separated
  // by spaces. An absent Healthy prints as <nil>, and an empty string prints as nothing.
  EXPECT_EQ(
      util::Sprintf("failed to parse allowed IPs of access tier %+v: %s", tier, tier.AllowedIPs),
      "failed to parse allowed IPs of access tier {SatelliteTunnelPeerID:p1 AccessTierID:at-1 "
      "Healthy:<nil> WireguardPublicKey:YXQtMQ== Endpoint:h:51820 AllowedIPs:100.64.0.1 "
      "AccessTierName:one}: 100.64.0.1");
  AccessTier healthy = tier;
  healthy.Healthy = false;
  EXPECT_EQ(util::Sprintf("%v", healthy), "{p1 at-1 false YXQtMQ== h:51820 100.64.0.1 one}");
}

TEST(MessageText, NestedRecordsAndLists) {
  const PeersStatus status{
      .HostInfo = HostInfo{.Name = "gw", .IPAddresses = Texts{"a", "b"}},
      .Peers = std::vector<SatellitePeerStatus>{{.AccessTierID = "x", .Healthy = true}}};
  // Nested records print in braces and lists in brackets, and an absent ConnectorVersion prints as
  // <nil>. With %v, a HostInfo with no address list shows <nil> in that place.
  EXPECT_EQ(util::Sprintf("%+v", status),
            "{ConnectorVersion:<nil> HostInfo:{Name:gw IPAddresses:[a b]} Peers:[{AccessTierID:x "
            "Healthy:true WireguardPublicKey: Endpoint: AllowedIPs: LatestHandshake: Transfer:}]}");
  EXPECT_EQ(util::Sprintf("%v", HostInfo{.Name = "gw"}), "{gw <nil>}");
}

TEST(MessageText, ConfigNeverShowsPrivateKey) {
  const SatelliteTunnelConfig config = FullConfig();
  // %+v, %v and %s all show [redacted] in place of the private key.
  for (const auto& text :
       {util::Sprintf("%+v", config), util::Sprintf("%v", config), util::Sprintf("%s", config)}) {
    EXPECT_EQ(text.find(kPrivateKey), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
  const std::string plus = util::Sprintf("%+v", config);
  // The other fields still print, LastStatusUpdatedAt included, and CIDRs prints as a bracketed
  // list.
  EXPECT_NE(plus.find("LastStatusUpdatedAt:0 SSHCAPublicKey:ssh-ed25519 AAAAC3 ca"),
            std::string::npos)
      << plus;
  EXPECT_NE(plus.find("CIDRs:[10.0.0.0/8 192.168.1.0/24]"), std::string::npos) << plus;
}

}  // namespace
}  // namespace zorlin::servicetunnel
