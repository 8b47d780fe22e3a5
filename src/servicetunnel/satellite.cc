#include "servicetunnel/satellite.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace zorlin::servicetunnel {

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8

using util::ValidRuneLength;

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Field tables: one per record, in output order. They drive the encoder, the decoder and the
// log text, so the three cannot drift apart.

enum FieldFlags : unsigned {
  kPlain = 0,
  kOmitEmpty = 1u << 0,
  kNoJSON = 1u << 1,  // carried in memory and in log text only
  kSecret = 1u << 2,  // never printed in log text
};

template <class Rec, class T>
struct Field {
  std::string_view key;   // JSON key
  std::string_view name;  // name in "%+v" text
  T Rec::*member;
  unsigned flags;
};

template <class Rec, class T>
constexpr Field<Rec, T> F(std::string_view key, std::string_view name, T Rec::*member,
                          unsigned flags = kPlain) {
  return Field<Rec, T>{key, name, member, flags};
}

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

constexpr auto FieldsOf(std::type_identity<SatellitePeerStatus>) {
  using R = SatellitePeerStatus;
  return std::make_tuple(
      F("access_tier_id", "AccessTierID", &R::AccessTierID), F("healthy", "Healthy", &R::Healthy),
      F("wireguard_public_key", "WireguardPublicKey", &R::WireguardPublicKey),
      F("endpoint", "Endpoint", &R::Endpoint), F("allowed_ips", "AllowedIPs", &R::AllowedIPs),
      F("latest_handshake", "LatestHandshake", &R::LatestHandshake),
      F("transfer", "Transfer", &R::Transfer));
}

constexpr auto FieldsOf(std::type_identity<PeersStatus>) {
  using R = PeersStatus;
  return std::make_tuple(
      F("connector_version", "ConnectorVersion", &R::ConnectorVersion, kOmitEmpty),
      F("host_info", "HostInfo", &R::HostInfo, kOmitEmpty), F("peers", "Peers", &R::Peers));
}

// The command center's answer wraps the configuration.
struct Envelope {
  std::optional<SatelliteTunnelConfig> data;
};

constexpr auto FieldsOf(std::type_identity<Envelope>) {
  return std::make_tuple(F("data", "Data", &Envelope::data));
}

template <class T>
concept Record = requires {
  FieldsOf(std::type_identity<T>{});
};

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
bool IsEmpty(std::int64_t v) { return v == 0; }
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsEmpty(const std::optional<std::vector<T>>& v) {
  return !v.has_value() || v->empty();
}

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
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & kNoJSON) return;
              const auto& v = rec.*f.member;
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
// Reading the first JSON value.
//
// The parsed tree keeps object members in input order, duplicates included, so that decoding
// applies them one after the other and the last spelling of a key wins, whatever its case.

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;            // negative integers
  std::uint64_t unsigned_integer = 0;  // the others
  std::string text;                    // a string's contents, or a fractional number's literal
  std::vector<Value> items;
  // Not pairs: std::pair may not hold the incomplete Value (clang's checks refuse it).
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

// Deep enough for anything the command center sends; the bound keeps a hostile body from
// exhausting the stack when the tree is torn down.
constexpr std::size_t kMaxDepth = 10000;

// SAX handler for nlohmann's parser that builds a Value.
class TreeBuilder {
public:
  using Json = nlohmann::json;

  explicit TreeBuilder(Value& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(Json::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::kInt;
    v.integer = n;
    return Add(std::move(v));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::kUint;
    v.unsigned_integer = n;
    return Add(std::move(v));
  }
  bool number_float(Json::number_float_t /*n*/, const Json::string_t& literal) {
    Value v;
    v.kind = Value::Kind::kFloat;
    v.text = literal;
    return Add(std::move(v));
  }
  bool string(Json::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  bool binary(Json::binary_t& /*b*/) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t /*elements*/) { return Open(Value::Kind::kObject); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*elements*/) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    std::string_view what = ex.what();
    if (const auto pos = what.find("] ");
        !what.empty() && what.front() == '[' && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    error_ = std::string(what);
    return false;
  }

private:
  // Places v in the innermost open container, or at the root; returns where it now lives.
  Value* Place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::kArray) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.emplace_back(std::move(key_), std::move(v));
    return &top.members.back().value;
  }

  bool Add(Value&& v) {
    Place(std::move(v));
    return true;
  }

  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "nested more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
    Value v;
    v.kind = kind;
    // Pointers into vectors stay valid: a container only grows while it is the innermost one.
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the \uXXXX escape whose backslash is at s[i], or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    const char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The JSON parser refuses invalid UTF-8 and unpaired surrogate escapes inside strings; the
// command center's texts are carried, not interpreted, so such bytes become U+FFFD instead of
// losing the whole configuration. Returns nullopt when the body needs no change. Outside strings
// invalid bytes are replaced too, which leaves them a syntax error.
std::optional<std::string> RepairText(std::string_view body) {
  std::optional<std::string> fixed;
  auto replace = [&](std::size_t at, std::string_view replacement) {
    if (!fixed) fixed.emplace(body.substr(0, at));
    fixed->append(replacement);
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x80) {
      const std::size_t n = ValidRuneLength(body, i);
      if (n == 0) {
        replace(i, kReplacementUTF8);
        ++i;
        continue;
      }
      if (fixed) fixed->append(body.substr(i, n));
      i += n;
      continue;
    }
    if (in_string && c == '\\') {
      const long unit = EscapedUnit(body, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long next = EscapedUnit(body, i + 6 <= body.size() ? i + 6 : body.size());
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          if (fixed) fixed->append(body.substr(i, 12));
          i += 12;
        } else {
          replace(i, "\\ufffd");
          i += 6;
        }
        continue;
      }
      // Any other escape: copy the backslash and the escaped character together, so an
      // escaped quote does not end the string.
      const std::size_t n = i + 1 < body.size() ? 2 : 1;
      if (fixed) fixed->append(body.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (fixed) *fixed += c;
    ++i;
  }
  return fixed;
}

// Parses the first JSON value of body; whatever follows it is ignored, garbage included.
util::Result<Value> ParseFirstValue(std::string_view body) {
  const std::optional<std::string> repaired = RepairText(body);
  const std::string_view text = repaired ? std::string_view(*repaired) : body;
  Value root;
  TreeBuilder builder(root);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  if (!ok) {
    return util::Fail("invalid JSON: " + builder.error());
  }
  return root;
}

// ---------------------------------------------------------------------------------------------
// Decoding a parsed value into a record.

// Where a value sits, for error texts: data.AccessTiers[2].Healthy.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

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
  if (j.kind == Value::Kind::kNull) return {};
  if (j.kind != Value::Kind::kString) return Mismatch(path, "a string", j);
  out = j.text;
  return {};
}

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
      return util::Fail("cannot decode \"" + PathText(path) + "\": number " +
                        std::to_string(j.unsigned_integer) +
                        " is out of range for a 64-bit integer");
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
  std::vector<T> list(j.items.size());
  for (std::size_t i = 0; i < j.items.size(); ++i) {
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
              const int index = i++;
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
  for (const auto& [key, value] : j.members) {
    const int index = MatchField<Rec>(key);
    if (index < 0) continue;
    util::Status st;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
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
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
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
  auto envelope = Decode<Envelope>(body);
  if (!envelope) return util::Fail(envelope.error());
  return envelope->data ? std::move(*envelope->data) : SatelliteTunnelConfig{};
}

std::string SanitizeConnectorTunnelConfig(const SatelliteTunnelConfig& config) {
  SatelliteTunnelConfig copy = config;
  copy.WireguardPrivateKey = "[redacted]";
  return ToJSON(copy);
}

std::string MessageText(const HostInfo& v, bool plus) { return Print(v, plus); }
std::string MessageText(const AccessTier& v, bool plus) { return Print(v, plus); }
std::string MessageText(const SatelliteTunnelConfig& v, bool plus) { return Print(v, plus); }
std::string MessageText(const SatellitePeerStatus& v, bool plus) { return Print(v, plus); }
std::string MessageText(const PeersStatus& v, bool plus) { return Print(v, plus); }

}  // namespace zorlin::servicetunnel
