/*
 * Encodes, decodes and prints the records declared in satellite.h, all driven by one field table
 * per record. Each FieldsOf overload returns a tuple of Field entries. AppendValue walks that
 * tuple to write compact JSON, DecodeValue walks it to fill a record from the tree that
 * json::ParseFirstValue builds, and PrintValue walks it to build log text. The overload sets are
 * declared before they are defined so the templates can recurse into nested records, optionals and
 * lists. The public functions at the end are thin wrappers over Encode, Decode and Print.
 */
#include "servicetunnel/satellite.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "servicetunnel/json_reader.h"
#include "util/utf8.h"

namespace zorlin::servicetunnel {

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8

using util::ValidRuneLength;

// ---------------------------------------------------------------------------------------------
// Field tables: one per record, in output order. They drive the encoder, the decoder and the
// log text, so the three cannot drift apart.

enum FieldFlags : unsigned {
  // No flags: the field is always written to JSON, matched on input and printed.
  kPlain = 0,
  kOmitEmpty = 1u << 0,
  kNoJSON = 1u << 1,  // carried in memory and in log text only
  kSecret = 1u << 2,  // never printed in log text
};

// One table entry. The pointer-to-member lets the same entry read or assign the field on any
// record of type Rec.
template <class Rec, class T>
struct Field {
  std::string_view key;   // JSON key
  std::string_view name;  // name in "%+v" text
  T Rec::*member;
  unsigned flags;
};

// Rec and T are deduced from the member pointer, so the tables need no explicit template
// arguments.
template <class Rec, class T>
constexpr Field<Rec, T> F(std::string_view key, std::string_view name, T Rec::*member,
                          unsigned flags = kPlain) {
  return Field<Rec, T>{key, name, member, flags};
}

// Picked by the type_identity tag. The tuple's order is both the JSON key order and the log text
// order.
constexpr auto FieldsOf(std::type_identity<HostInfo>) {
  return std::make_tuple(F("name", "Name", &HostInfo::Name),
                         F("ip_addresses", "IPAddresses", &HostInfo::IPAddresses));
}

constexpr auto FieldsOf(std::type_identity<AccessTier>) {
  using R = AccessTier;
  return std::make_tuple(
      F("satellite_tunnel_peer_id", "SatelliteTunnelPeerID", &R::SatelliteTunnelPeerID),
      F("access_tier_id", "AccessTierID", &R::AccessTierID),
      F("healthy", "Healthy", &R::Healthy, kOmitEmpty),
      F("wireguard_public_key", "WireguardPublicKey", &R::WireguardPublicKey, kOmitEmpty),
      F("endpoint", "Endpoint", &R::Endpoint, kOmitEmpty),
      F("allowed_ips", "AllowedIPs", &R::AllowedIPs, kOmitEmpty),
      F("access_tier_name", "AccessTierName", &R::AccessTierName, kOmitEmpty));
}

// LastStatusUpdatedAt has an empty key and kNoJSON, so the encoder and MatchField skip it while
// log text still shows it. The private key is both omitted when empty and hidden from log text.
constexpr auto FieldsOf(std::type_identity<SatelliteTunnelConfig>) {
  using R = SatelliteTunnelConfig;
  return std::make_tuple(
      F("id", "ID", &R::ID), F("org_id", "OrgID", &R::OrgID), F("name", "Name", &R::Name),
      F("display_name", "DisplayName", &R::DisplayName),
      F("tunnel_ip_address", "TunnelIPAddress", &R::TunnelIPAddress),
      F("keepalive", "Keepalive", &R::Keepalive), F("status", "Status", &R::Status, kOmitEmpty),
      F("wireguard_public_key", "WireguardPublicKey", &R::WireguardPublicKey),
      F("wireguard_private_key", "WireguardPrivateKey", &R::WireguardPrivateKey,
        kOmitEmpty | kSecret),
      F("cidrs", "CIDRs", &R::CIDRs), F("access_tiers", "AccessTiers", &R::AccessTiers),
      F("created_at", "CreatedAt", &R::CreatedAt, kOmitEmpty),
      F("updated_at", "UpdatedAt", &R::UpdatedAt, kOmitEmpty),
      F("api_key_id", "APIKeyID", &R::APIKeyID, kOmitEmpty),
      F("connector_version", "ConnectorVersion", &R::ConnectorVersion, kOmitEmpty),
      F("host_info", "HostInfo", &R::HostInfo, kOmitEmpty),
      F("", "LastStatusUpdatedAt", &R::LastStatusUpdatedAt, kNoJSON),
      F("ssh_ca_public_key", "SSHCAPublicKey", &R::SSHCAPublicKey, kOmitEmpty),
      F("created_by", "CreatedBy", &R::CreatedBy), F("updated_by", "UpdatedBy", &R::UpdatedBy));
}

// No flags, so every field is written; an absent Healthy goes out as null through the optional
// overload of AppendValue.
constexpr auto FieldsOf(std::type_identity<SatellitePeerStatus>) {
  using R = SatellitePeerStatus;
  return std::make_tuple(
      F("access_tier_id", "AccessTierID", &R::AccessTierID), F("healthy", "Healthy", &R::Healthy),
      F("wireguard_public_key", "WireguardPublicKey", &R::WireguardPublicKey),
      F("endpoint", "Endpoint", &R::Endpoint), F("allowed_ips", "AllowedIPs", &R::AllowedIPs),
      F("latest_handshake", "LatestHandshake", &R::LatestHandshake),
      F("transfer", "Transfer", &R::Transfer));
}

// ConnectorVersion is an optional string, so IsEmpty counts it empty only when absent, and a
// present "" is still written.
constexpr auto FieldsOf(std::type_identity<PeersStatus>) {
  using R = PeersStatus;
  return std::make_tuple(
      F("connector_version", "ConnectorVersion", &R::ConnectorVersion, kOmitEmpty),
      F("host_info", "HostInfo", &R::HostInfo, kOmitEmpty), F("peers", "Peers", &R::Peers));
}

// The command center's answer wraps the configuration.
struct Envelope {
  // A missing or null "data" leaves this absent, and DecodeEnvelope then returns a default
  // configuration.
  std::optional<SatelliteTunnelConfig> data;
};

constexpr auto FieldsOf(std::type_identity<Envelope>) {
  return std::make_tuple(F("data", "Data", &Envelope::data));
}

// Any type with a FieldsOf overload. The concept keeps the record overloads below from competing
// with the string, optional and vector ones.
template <class T>
concept Record = requires {
  FieldsOf(std::type_identity<T>{});
};

// Evaluated at compile time. The static_assert below fails the build if any key gains an
// upper-case or non-ASCII byte, because FoldEquals folds only the input and compares it to the key
// byte for byte.
template <class Rec>
constexpr bool KeysAreLowerCaseASCII() {
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              for (const char c : f.key) {
                if (c >= 'A' && c <= 'Z') ok = false;
                if (static_cast<unsigned char>(c) >= 0x80) ok = false;
              }
            }(),
            ...);
      },
      FieldsOf(std::type_identity<Rec>{}));
  return ok;
}
// The case-insensitive key match below relies on this.
static_assert(KeysAreLowerCaseASCII<HostInfo>() && KeysAreLowerCaseASCII<AccessTier>() &&
              KeysAreLowerCaseASCII<SatelliteTunnelConfig>() &&
              KeysAreLowerCaseASCII<SatellitePeerStatus>() && KeysAreLowerCaseASCII<PeersStatus>());

// ---------------------------------------------------------------------------------------------
// Encoding

bool IsEmpty(const std::string& v) { return v.empty(); }
// A number counts as empty at 0, so a CreatedAt of 0 is left out when its field has kOmitEmpty.
bool IsEmpty(std::int64_t v) { return v == 0; }
// An optional is empty only when absent; a present false or "" is still written.
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
// Partial ordering prefers this over the general optional overload, so an omit-when-empty list is
// dropped whether absent or without entries.
template <class T>
bool IsEmpty(const std::optional<std::vector<T>>& v) {
  return !v.has_value() || v->empty();
}

// Declared up front because calls inside the templates are looked up at their definition, and
// argument-dependent lookup on std types would not reach these overloads later.
void AppendValue(std::string& out, const std::string& v);
void AppendValue(std::string& out, std::int64_t v);
void AppendValue(std::string& out, bool v);
template <class T>
void AppendValue(std::string& out, const std::optional<T>& v);
template <class T>
void AppendValue(std::string& out, const std::vector<T>& v);
template <Record Rec>
void AppendValue(std::string& out, const Rec& rec);

void AppendValue(std::string& out, const std::string& v) { AppendJSONString(out, v); }

void AppendValue(std::string& out, std::int64_t v) {
  // The longest int64 text, the minimum value, is 20 characters, so 24 bytes always hold the
  // result.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class T>
void AppendValue(std::string& out, const std::optional<T>& v) {
  if (v) {
    AppendValue(out, *v);
  } else {
    // A non-omitted absent value becomes JSON null, so an absent CIDRs list is written as null and
    // a present empty one as [].
    out += "null";
  }
}

template <class T>
void AppendValue(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    AppendValue(out, v[i]);
  }
  out += ']';
}

template <Record Rec>
void AppendValue(std::string& out, const Rec& rec) {
  out += '{';
  bool first = true;
  // The fold over the comma operator runs the lambdas in tuple order, which fixes the key order of
  // the output.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & kNoJSON) return;
              const auto& v = rec.*f.member;
              // For example, an AccessTier with only its two ids set encodes as
              // {"satellite_tunnel_peer_id":…,"access_tier_id":…}, since Healthy is absent and the
              // other strings are empty.
              if ((f.flags & kOmitEmpty) && IsEmpty(v)) return;
              if (!first) out += ',';
              first = false;
              AppendJSONString(out, f.key);
              out += ':';
              AppendValue(out, v);
            }(),
            ...);
      },
      FieldsOf(std::type_identity<Rec>{}));
  out += '}';
}

template <Record Rec>
std::string Encode(const Rec& rec) {
  std::string out;
  AppendValue(out, rec);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding a parsed value into a record.

using json::KindName;
using json::ParseFirstValue;
using json::Value;

// Where a value sits, for error texts: data.AccessTiers[2].Healthy.
struct Path {
  // Each node lives in the frame of a DecodeValue call and points to its caller's node, so a chain
  // is valid only while decoding runs.
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// Collects the chain from leaf to root, then emits it root first; index nodes append [n] without a
// dot. Keys are the table's JSON keys, so the third access tier's healthy in an envelope reads
// data.access_tiers[2].healthy.
std::string PathText(const Path* p) {
  std::vector<const Path*> chain;
  for (; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& e = **it;
    if (e.is_index) {
      out += '[';
      out += std::to_string(e.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += e.key;
    }
  }
  return out;
}

util::Status Mismatch(const Path* path, std::string_view expected, const Value& got) {
  // A null path means the top-level value failed, which has no key to quote.
  const std::string where =
      path == nullptr ? std::string("JSON value") : "\"" + PathText(path) + "\"";
  return util::Fail("cannot decode " + where + ": expected " + std::string(expected) + ", got " +
                    std::string(KindName(got.kind)));
}

// A key matches a field without regard to case when it folds to the field's key, all of whose
// letters are ASCII lower case. Besides ASCII, the only characters whose simple case folding
// lands on an ASCII letter are KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s).
bool FoldEquals(std::string_view input, std::string_view key) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < input.size()) {
    if (k >= key.size()) return false;
    char folded = 0;
    const auto c = static_cast<unsigned char>(input[i]);
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c);
      ++i;
    } else if (input.substr(i, 3) == "\u212A") {
      folded = 'k';
      i += 3;
    } else if (input.substr(i, 2) == "\u017F") {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != key[k++]) return false;
  }
  return k == key.size();
}

util::Status DecodeValue(const Value& j, std::string& out, const Path* path);
util::Status DecodeValue(const Value& j, std::int64_t& out, const Path* path);
util::Status DecodeValue(const Value& j, std::optional<bool>& out, const Path* path);
util::Status DecodeValue(const Value& j, std::optional<std::string>& out, const Path* path);
template <class T>
util::Status DecodeValue(const Value& j, std::optional<std::vector<T>>& out, const Path* path);
template <Record Rec>
util::Status DecodeValue(const Value& j, std::optional<Rec>& out, const Path* path);
template <Record Rec>
util::Status DecodeValue(const Value& j, Rec& rec, const Path* path);

util::Status DecodeValue(const Value& j, std::string& out, const Path* path) {
  // null returns without touching out, so a value set by an earlier duplicate key survives.
  if (j.kind == Value::Kind::kNull) return {};
  if (j.kind != Value::Kind::kString) return Mismatch(path, "a string", j);
  out = j.text;
  return {};
}

// Kept unsigned so the comparison with unsigned_integer involves no sign conversion.
constexpr auto kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

util::Status DecodeValue(const Value& j, std::int64_t& out, const Path* path) {
  switch (j.kind) {
    case Value::Kind::kNull: return {};
    case Value::Kind::kInt: out = j.integer; return {};
    case Value::Kind::kUint:
      // Every non-negative integer arrives here, not only those past the signed range.
      if (j.unsigned_integer <= kMaxInt64) {
        out = static_cast<std::int64_t>(j.unsigned_integer);
        return {};
      }
      // Example: 9223372036854775808 exceeds kMaxInt64 by one and fails here.
      return util::Fail("cannot decode \"" + PathText(path) + "\": number " +
                        std::to_string(j.unsigned_integer) +
                        " is out of range for a 64-bit integer");
    // The literal is inspected as text: "1.5" or "1e3" report "not an integer", while a literal
    // like "99999999999999999999" holds none of . e E and reports out of range.
    case Value::Kind::kFloat:
      // The parser turns integers too large for 64 bits into floating point as well.
      return util::Fail("cannot decode \"" + PathText(path) + "\": number " + j.text +
                        (j.text.find_first_of(".eE") == std::string::npos
                             ? " is out of range for a 64-bit integer"
                             : " is not an integer"));
    default: return Mismatch(path, "a number", j);
  }
}

util::Status DecodeValue(const Value& j, std::optional<bool>& out, const Path* path) {
  // Unlike the plain string and number overloads, null here resets the value to absent.
  if (j.kind == Value::Kind::kNull) {
    out.reset();
    return {};
  }
  if (j.kind != Value::Kind::kBool) return Mismatch(path, "a boolean", j);
  out = j.boolean;
  return {};
}

util::Status DecodeValue(const Value& j, std::optional<std::string>& out, const Path* path) {
  if (j.kind == Value::Kind::kNull) {
    out.reset();
    return {};
  }
  if (j.kind != Value::Kind::kString) return Mismatch(path, "a string", j);
  out = j.text;
  return {};
}

template <class T>
util::Status DecodeValue(const Value& j, std::optional<std::vector<T>>& out, const Path* path) {
  if (j.kind == Value::Kind::kNull) {
    out.reset();
    return {};
  }
  if (j.kind != Value::Kind::kArray) return Mismatch(path, "an array", j);
  // The list is built separately and assigned only at the end, so a failing element leaves out as
  // it was. Each slot starts default-constructed, so a null element stays "" or a default record.
  std::vector<T> list(j.items.size());
  for (std::size_t i = 0; i < j.items.size(); ++i) {
    // An index node with no key, so PathText renders it as [i].
    const Path at{path, {}, i, true};
    if (auto st = DecodeValue(j.items[i], list[i], &at); !st) return st;
  }
  out = std::move(list);
  return {};
}

template <Record Rec>
util::Status DecodeValue(const Value& j, std::optional<Rec>& out, const Path* path) {
  if (j.kind == Value::Kind::kNull) {
    out.reset();
    return {};
  }
  if (j.kind != Value::Kind::kObject) return Mismatch(path, "an object", j);
  // A repeated key adds to the record decoded so far rather than starting afresh.
  if (!out) out.emplace();
  return DecodeValue(j, *out, path);
}

// Index of the field that takes `key`, or -1: an exact match wins over a folded one.
template <Record Rec>
int MatchField(std::string_view key) {
  int exact = -1;
  int folded = -1;
  int i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // Counted before the kNoJSON check so that the index equals the tuple position the
              // decoder walks again.
              const int index = i++;
              // Skipping kNoJSON entries also keeps an empty input key, which FoldEquals would
              // match against "", away from LastStatusUpdatedAt.
              if (f.flags & kNoJSON) return;
              if (exact < 0 && f.key == key) exact = index;
              if (folded < 0 && FoldEquals(key, f.key)) folded = index;
            }(),
            ...);
      },
      FieldsOf(std::type_identity<Rec>{}));
  return exact >= 0 ? exact : folded;
}

template <Record Rec>
util::Status DecodeValue(const Value& j, Rec& rec, const Path* path) {
  if (j.kind == Value::Kind::kNull) return {};
  if (j.kind != Value::Kind::kObject) return Mismatch(path, "an object", j);
  constexpr auto fields = FieldsOf(std::type_identity<Rec>{});
  // Members arrive in input order with duplicates kept, so a later "Name" overwrites an earlier
  // "name".
  for (const auto& [key, value] : j.members) {
    const int index = MatchField<Rec>(key);
    // Unknown keys are skipped without error.
    if (index < 0) continue;
    util::Status st;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // Tuple elements differ in type, so a runtime index cannot pick one directly;
                // every lambda runs and only the matching position decodes.
                if (i++ != index) return;
                const Path at{path, f.key, 0, false};
                st = DecodeValue(value, rec.*f.member, &at);
              }(),
              ...);
        },
        fields);
    if (!st) return st;
  }
  return {};
}

template <Record Rec>
util::Result<Rec> Decode(std::string_view body) {
  // A parse failure passes through unchanged; a top-level null yields the default record, because
  // the record overload returns at once on null.
  auto root = ParseFirstValue(body);
  if (!root) return util::Fail(root.error());
  Rec rec;
  if (auto st = DecodeValue(*root, rec, nullptr); !st) return util::Fail(st.error());
  return rec;
}

// ---------------------------------------------------------------------------------------------
// Log text

void PrintValue(std::string& out, const std::string& v, bool plus);
void PrintValue(std::string& out, std::int64_t v, bool plus);
void PrintValue(std::string& out, bool v, bool plus);
template <class T>
void PrintValue(std::string& out, const std::optional<T>& v, bool plus);
template <class T>
void PrintValue(std::string& out, const std::vector<T>& v, bool plus);
template <Record Rec>
void PrintValue(std::string& out, const Rec& rec, bool plus);

// Texts are printed raw, with no quotes or escaping.
void PrintValue(std::string& out, const std::string& v, bool /*plus*/) { out += v; }
void PrintValue(std::string& out, std::int64_t v, bool /*plus*/) { out += std::to_string(v); }
void PrintValue(std::string& out, bool v, bool /*plus*/) { out += v ? "true" : "false"; }

template <class T>
void PrintValue(std::string& out, const std::optional<T>& v, bool plus) {
  if (v) {
    PrintValue(out, *v, plus);
  } else {
    out += "<nil>";
  }
}

template <class T>
void PrintValue(std::string& out, const std::vector<T>& v, bool plus) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    PrintValue(out, v[i], plus);
  }
  out += ']';
}

template <Record Rec>
void PrintValue(std::string& out, const Rec& rec, bool plus) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out += ' ';
              first = false;
              if (plus) {
                out += f.name;
                out += ':';
              }
              // Replaced whatever the value, even when it is empty.
              if (f.flags & kSecret) {
                out += "[redacted]";
              } else {
                PrintValue(out, rec.*f.member, plus);
              }
            }(),
            ...);
      },
      FieldsOf(std::type_identity<Rec>{}));
  out += '}';
}

template <Record Rec>
std::string Print(const Rec& rec, bool plus) {
  std::string out;
  PrintValue(out, rec, plus);
  return out;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape are copied in one append by flush; start marks the first
  // byte not yet copied.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = ValidRuneLength(s, i, &rune);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These are valid UTF-8 and valid in JSON, but they are escaped all the same.
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // A valid multi-byte rune stays in the pending run and is copied by a later flush.
    i += n;
  }
  flush();
  out += '"';
}

std::string ToJSON(const HostInfo& v) { return Encode(v); }
std::string ToJSON(const AccessTier& v) { return Encode(v); }
std::string ToJSON(const SatelliteTunnelConfig& v) { return Encode(v); }
std::string ToJSON(const SatellitePeerStatus& v) { return Encode(v); }
std::string ToJSON(const PeersStatus& v) { return Encode(v); }

util::Result<HostInfo> DecodeHostInfo(std::string_view body) { return Decode<HostInfo>(body); }
util::Result<AccessTier> DecodeAccessTier(std::string_view body) {
  return Decode<AccessTier>(body);
}
util::Result<SatelliteTunnelConfig> DecodeSatelliteTunnelConfig(std::string_view body) {
  return Decode<SatelliteTunnelConfig>(body);
}
util::Result<SatellitePeerStatus> DecodeSatellitePeerStatus(std::string_view body) {
  return Decode<SatellitePeerStatus>(body);
}
util::Result<PeersStatus> DecodePeersStatus(std::string_view body) {
  return Decode<PeersStatus>(body);
}

util::Result<SatelliteTunnelConfig> DecodeEnvelope(std::string_view body) {
  // Keys besides "data" are ignored, and a top-level null gives an absent data field.
  auto envelope = Decode<Envelope>(body);
  if (!envelope) return util::Fail(envelope.error());
  return envelope->data ? std::move(*envelope->data) : SatelliteTunnelConfig{};
}

std::string SanitizeConnectorTunnelConfig(const SatelliteTunnelConfig& config) {
  // The caller's record is left unchanged. "[redacted]" is not empty, so kOmitEmpty never drops
  // the key, whereas Sanitize() empties it and the key is then omitted.
  SatelliteTunnelConfig copy = config;
  copy.WireguardPrivateKey = "[redacted]";
  return ToJSON(copy);
}

// plus selects the "%+v" form with field names; without it only the values appear.
std::string MessageText(const HostInfo& v, bool plus) { return Print(v, plus); }
std::string MessageText(const AccessTier& v, bool plus) { return Print(v, plus); }
std::string MessageText(const SatelliteTunnelConfig& v, bool plus) { return Print(v, plus); }
std::string MessageText(const SatellitePeerStatus& v, bool plus) { return Print(v, plus); }
std::string MessageText(const PeersStatus& v, bool plus) { return Print(v, plus); }

}  // namespace zorlin::servicetunnel
