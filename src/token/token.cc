/*
 * Reads JSON Web Tokens without verifying them and turns their claims into user and device facts.
 * Parse trims leading white space and chooses ParseJSON or ParseCompact. Both end in FromParts,
 * which decodes the payload and signature with DecodeBase64URL and checks the kinds of the
 * registered claims into Token's fields. TokenGetClaims then checks the audience and time limits
 * against a time the caller gives, and calls tokenGetClaimsIgnoreTime, which reads the top-level
 * and custom claims and logs each one. TimeText and JSONValueText render times and JSON values for
 * logs and errors.
 */
#include "token/token.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "log/log.h"
#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::token {

using util::Errorf;
using util::Fail;
using util::Result;
using json = nlohmann::json;

Time Now() {
  // The cast to microseconds puts Now at the same resolution as the parsed numeric dates it is
  // compared with.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string TimeText(Time t) {
  using namespace std::chrono;
  // floor, not a cast, puts a time before 1970 on the day it falls in, so t - day stays between 0
  // and 24 hours for hh_mm_ss.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(t - day);
  char buf[40];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  // snprintf returns the length without the terminator.
  std::string out(buf, static_cast<std::size_t>(n));
  // With 0.5 s, subseconds is 500000, printed "500000" and trimmed to "5", giving "…:05.5".
  // Because us is not zero, the trimming loop always stops at a nonzero digit.
  if (long long us = hms.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, "%06lld", us);
    std::string_view digits(buf, 6);
    while (digits.back() == '0') digits.remove_suffix(1);
    out += '.';
    out += digits;
  }
  // The zone is fixed text, since Time is always UTC.
  out += " +0000 UTC";
  return out;
}

namespace {

// -1 for a byte outside the base64url alphabet.
constexpr std::array<std::int8_t, 256> kBase64URL = [] {
  // Every byte starts at -1. Only A-Z, a-z, 0-9, '-' and '_' get the values 0 to 63, so '+', '/'
  // and a third '=' are rejected.
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}();

// Unpadded base64url, as JOSE writes it; trailing '=' padding is tolerated.
Result<std::string> DecodeBase64URL(std::string_view in) {
  std::size_t end = in.size();
  while (end > 0 && in[end - 1] == '=' && in.size() - end < 2) --end;
  // A single leftover character carries six bits, less than a byte. A length of 5 fails here and
  // names byte 4.
  if (end % 4 == 1) return Errorf("illegal base64 data at input byte %d", end - 1);
  // Every request with a token decodes it: four characters make three bytes at a time, written
  // into place, and a bad character is looked for only once a group shows one.
  auto value = [&](std::size_t i) { return kBase64URL[static_cast<unsigned char>(in[i])]; };
  // A bad group always holds a negative value, so this scan stops inside the group at the first
  // bad byte.
  auto illegal = [&](std::size_t from) {
    std::size_t i = from;
    while (value(i) >= 0) ++i;
    return Errorf("illegal base64 data at input byte %d", i);
  };
  // Each full group gives 3 bytes, and a tail of 2 or 3 characters gives 1 or 2 bytes. For
  // example, 6 characters give 3 + 1 = 4 bytes.
  std::string out(end / 4 * 3 + (end % 4 == 0 ? 0 : end % 4 - 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= end; i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // The OR of the four values is negative exactly when one of them is -1, so each group costs
    // one test.
    if ((a | b | c | d) < 0) return illegal(i);
    // The values 1, 2, 3 and 4 give 0x0420C4, written as the bytes 0x04, 0x20 and 0xC4.
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(group >> 16);
    *o++ = static_cast<char>(group >> 8 & 0xff);
    *o++ = static_cast<char>(group & 0xff);
  }
  if (i < end) {
    std::uint32_t group = 0;
    for (std::size_t j = i; j < end; ++j) {
      if (value(j) < 0) return illegal(j);
      // Tail characters fill the high bits as in a full group. The low bits left over from the
      // last character are dropped without a check.
      group |= static_cast<std::uint32_t>(value(j)) << (18 - 6 * (j - i));
    }
    *o++ = static_cast<char>(group >> 16);
    if (end - i == 3) *o++ = static_cast<char>(group >> 8 & 0xff);
  }
  return out;
}

Result<json> ParseJSONObject(std::string_view text, std::string_view what) {
  // With allow_exceptions false, bad JSON becomes a discarded value instead of a thrown exception.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Errorf("failed to parse %s: invalid JSON", what);
  if (!value.is_object()) return Errorf("failed to parse %s: not a JSON object", what);
  return value;
}

// Numeric dates a calendar of years 1 to 9999 can show.
constexpr double kMinDate = -62135596800.0;
constexpr double kMaxDate = 253402300799.0;

Result<std::optional<Time>> NumericDate(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return std::optional<Time>();
  if (!it->is_number()) return Errorf("invalid value for %s key: not a numeric date", key);
  const double secs = it->get<double>();
  // isfinite comes first because every comparison with NaN is false, so NaN would pass both
  // bounds.
  if (!std::isfinite(secs) || secs < kMinDate || secs > kMaxDate)
    return Errorf("invalid value for %s key: out of range", key);
  const double whole = std::floor(secs);
  // The fraction is rounded to whole microseconds. 1.5 gives 1 s + 500000 µs, and -0.5 floors to
  // -1 s + 500000 µs.
  const auto micros = static_cast<long long>(std::llround((secs - whole) * 1e6));
  return std::optional<Time>(Time(std::chrono::seconds(static_cast<long long>(whole))) +
                             std::chrono::microseconds(micros));
}

Result<std::optional<std::string>> TextClaim(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return std::optional<std::string>();
  if (!it->is_string()) return Errorf("invalid value for %s key: not a text", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> Audience(const json& claims) {
  auto it = claims.find("aud");
  if (it == claims.end()) return std::vector<std::string>();
  // A single text counts as a list of one. ["a","b"] gives two entries, and [] gives none.
  if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (!it->is_array()) return Fail("invalid value for aud key: not a text or a list of texts");
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return Fail("invalid value for aud key: not a text or a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The order of steps decides which error is reported: payload decoding, then signature decoding,
// then the payload JSON, then aud, the dates and the texts. The first failure returns.
Result<Token> FromParts(json header, std::string_view payload_b64, std::string_view signature_b64) {
  Token tok;
  tok.header = std::move(header);
  auto payload = DecodeBase64URL(payload_b64);
  if (!payload) return Errorf("failed to decode payload: %s", payload.error());
  auto signature = DecodeBase64URL(signature_b64);
  if (!signature) return Errorf("failed to decode signature: %s", signature.error());
  tok.signature = std::move(*signature);
  auto claims = ParseJSONObject(*payload, "payload");
  if (!claims) return Fail(claims.error());
  tok.claims = std::move(*claims);

  auto aud = Audience(tok.claims);
  if (!aud) return Fail(aud.error());
  tok.audience = std::move(*aud);
  // Pointers to members let one loop fill exp, iat and nbf. A missing claim leaves its field
  // empty, and a wrong kind fails the whole parse.
  struct DateField {
    const char* key;
    std::optional<Time> Token::*field;
  };
  for (const DateField& d :
       {DateField{"exp", &Token::expiration}, DateField{"iat", &Token::issued_at},
        DateField{"nbf", &Token::not_before}}) {
    auto v = NumericDate(tok.claims, d.key);
    if (!v) return Fail(v.error());
    tok.*d.field = *v;
  }
  struct TextField {
    const char* key;
    std::optional<std::string> Token::*field;
  };
  for (const TextField& t : {TextField{"iss", &Token::issuer}, TextField{"jti", &Token::jwt_id},
                             TextField{"sub", &Token::subject}}) {
    auto v = TextClaim(tok.claims, t.key);
    if (!v) return Fail(v.error());
    tok.*t.field = std::move(*v);
  }
  return tok;
}

Result<json> DecodeHeader(std::string_view b64) {
  auto bytes = DecodeBase64URL(b64);
  if (!bytes) return Errorf("failed to decode header: %s", bytes.error());
  return ParseJSONObject(*bytes, "header");
}

Result<Token> ParseCompact(std::string_view text) {
  const auto first = text.find('.');
  // An npos first position carries through, so a text without any dot fails with the same message.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" fail. Empty parts are
  // left to the decoders.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
    return Fail("failed to parse token: invalid number of segments");
  auto header = DecodeHeader(text.substr(0, first));
  if (!header) return Fail(header.error());
  return FromParts(std::move(*header), text.substr(first + 1, second - first - 1),
                   text.substr(second + 1));
}

Result<std::string_view> Member(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Errorf("failed to parse token: %q is missing", key);
    return std::string_view();
  }
  if (!it->is_string()) return Errorf("failed to parse token: %q is not a text", key);
  // The view points into obj's string, so it is valid only while the parsed JSON lives. ParseJSON
  // keeps outer alive until FromParts returns.
  return std::string_view(it->get_ref<const std::string&>());
}

// {"payload", "protected", "header", "signature"} or {"payload", "signatures": [{...}, ...]}.
Result<Token> ParseJSON(std::string_view text) {
  json outer = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (outer.is_discarded() || !outer.is_object())
    return Fail("failed to parse token: invalid JSON serialization");
  const json* sig = &outer;
  // When "signatures" is present, only its first entry supplies "signature" and "protected". The
  // payload always comes from the top level.
  if (auto it = outer.find("signatures"); it != outer.end()) {
    if (!it->is_array() || it->empty() || !it->front().is_object())
      return Fail("failed to parse token: \"signatures\" is not a list of objects");
    sig = &it->front();
  }
  auto payload = Member(outer, "payload", true);
  if (!payload) return Fail(payload.error());
  auto signature = Member(*sig, "signature", true);
  if (!signature) return Fail(signature.error());
  auto protected_b64 = Member(*sig, "protected", false);
  if (!protected_b64) return Fail(protected_b64.error());
  json header = json::object();
  // An absent or empty "protected" leaves the header an empty object.
  if (!protected_b64->empty()) {
    auto h = DecodeHeader(*protected_b64);
    if (!h) return Fail(h.error());
    header = std::move(*h);
  }
  return FromParts(std::move(header), *payload, *signature);
}

void AppendShortestFloat(std::string& out, double v) {
  // As Go prints a decoded JSON number: the shortest digits that read back the same, in exponent
  // form when the exponent is below -4 or at least 6 ("1.7e+09").
  char buf[64];
  // The scientific form gives the shortest digits that read back the same value, plus the
  // exponent. 1.7e9 prints "1.7e+09" with exponent 9, so that text is kept.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // If the conversion fails, nothing is appended.
  if (sci.ec != std::errc()) return;
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    const char* from = text.data() + e + 1;
    if (*from == '+') ++from;
    std::from_chars(from, text.data() + text.size(), exp);
  }
  if (e == std::string_view::npos || exp < -4 || exp >= 6) {
    out.append(text);
    return;
  }
  // Exponents from -4 to 5 use the fixed form, also shortest: 0.001 prints "0.001" and 123.5
  // prints "123.5".
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (fixed.ec == std::errc()) out.append(buf, fixed.ptr);
}

void AppendJSONValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::null:
      out += "<nil>";
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendJSONValue(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      // items() on an nlohmann::json object follows its std::map order, so the keys come out
      // sorted.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJSONValue(out, e);
      }
      out += ']';
      break;
    }
    default:
      // Numbers of every kind are printed as doubles: 3 becomes "3e+00", exponent 0, and then
      // prints as "3".
      AppendShortestFloat(out, v.get<double>());
      break;
  }
}

}  // namespace

std::string JSONValueText(const json& value) {
  std::string out;
  AppendJSONValue(out, value);
  return out;
}

Result<Token> Parse(std::string_view text) {
  // Only leading white space is trimmed; trailing white space stays in the text passed on.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\v' || text.front() == '\f'))
    text.remove_prefix(1);
  if (text.empty()) return Fail("failed to parse token: empty token");
  // The first character alone chooses the form. A compact token cannot start with '{', because '{'
  // is outside base64url.
  if (text.front() == '{') return ParseJSON(text);
  return ParseCompact(text);
}

AccessInfo TrustClaims::Info() const {
  return AccessInfo{.Name = Name,
                    .Email = Email,
                    .Phone = Phone,
                    .Groups = Groups,
                    .DeviceID = DeviceID,
                    .SerialNumber = SerialNumber,
                    .DeviceOwnership = DeviceOwnership,
                    .Platform = Platform,
                    .MDMPresent = MDMPresent,
                    .IsStagedInstall = IsStagedInstall};
}

std::optional<std::string> TokenGetString(const Token& token, std::string_view name) {
  auto it = token.claims.find(name);
  // A claim of another kind counts as absent, the same as a missing one.
  if (it == token.claims.end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  log::Info("tok %s %s", name, util::Outside(value));
  return value;
}

std::optional<std::vector<std::string>> TokenGetStringSlice(const Token& token,
                                                            std::string_view name) {
  auto it = token.claims.find(name);
  if (it == token.claims.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  std::vector<util::OutsideText> shown;
  for (const auto& e : *it) {
    // Entries that are not texts are dropped without notice, so ["a", 1] gives ["a"]. An empty
    // list is present and returns an empty vector, not nothing.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  shown.reserve(out.size());
  for (const auto& e : out) shown.push_back(util::Outside(e));
  log::Info("tok %s is %+v", name, shown);
  return out;
}

Result<json> tokenCustomClaims(const Token& token) {
  auto it = token.claims.find(kCustomClaimsURL);
  if (it == token.claims.end()) return Errorf("No claim with key: %s present", kCustomClaimsURL);
  // Only an object is accepted, because the get*FromCustomClaims helpers look up members by name.
  if (!it->is_object()) return Fail("Claim value is of invalid type");
  return *it;
}

Result<std::string> getStringFromCustomClaims(std::string_view name, const json& custom) {
  auto it = custom.find(name);
  if (it == custom.end()) return Errorf("%s is not present in custom claims", name);
  // The error shows the mistyped value rendered by JSONValueText.
  if (!it->is_string())
    return Errorf("invalid type for %s found in custom claims: %v", name,
                  util::Outside(JSONValueText(*it)));
  return it->get<std::string>();
}

Result<bool> getBoolFromCustomClaims(std::string_view name, const json& custom) {
  auto it = custom.find(name);
  if (it == custom.end()) return Errorf("%s is not present in custom claims", name);
  if (!it->is_boolean())
    return Errorf("invalid type for %s found in custom claims: %v", name,
                  util::Outside(JSONValueText(*it)));
  return it->get<bool>();
}

Result<ClaimsIgnoreTime> tokenGetClaimsIgnoreTime(const Token& token) {
  ClaimsIgnoreTime out;
  AccessInfo& info = out.info;
  log::Info("tok id %s", util::Outside(token.jwt_id.value_or("")));
  log::Info("tok sub %s", util::Outside(token.subject.value_or("")));
  if (auto v = TokenGetString(token, "device_id")) {
    info.DeviceID = *v;
    log::Info("tok device id %s", util::Outside(info.DeviceID));
  }
  if (auto v = TokenGetString(token, "serial_number")) {
    info.SerialNumber = *v;
    log::Info("tok serial number %s", util::Outside(info.SerialNumber));
  }
  // Without a custom claims object, all four device facts keep their defaults. Otherwise each
  // missing or mistyped one falls back on its own to "" or false.
  if (auto custom = tokenCustomClaims(token)) {
    info.DeviceOwnership = getStringFromCustomClaims("device_ownership", *custom).value_or("");
    info.Platform = getStringFromCustomClaims("platform", *custom).value_or("");
    info.MDMPresent = getBoolFromCustomClaims("mdm_present", *custom).value_or(false);
    info.IsStagedInstall = getBoolFromCustomClaims("is_staged_install", *custom).value_or(false);
  }
  auto email = TokenGetString(token, "email");
  // This check must follow the custom claims, because IsStagedInstall comes from them. A staged
  // install without an email passes with an empty Email.
  if (!email && !info.IsStagedInstall) {
    log::Error("no email");
    return Fail("no email");
  }
  info.Email = email.value_or("");
  info.Phone = TokenGetString(token, "phone").value_or("");
  info.Name = TokenGetString(token, "name").value_or("");
  // A missing or non-list "groups" claim gives an empty list.
  info.Groups = TokenGetStringSlice(token, "groups").value_or(std::vector<std::string>{});
  out.nonce = TokenGetString(token, "nonce").value_or("");
  return out;
}

Result<TrustClaims> TokenGetClaims(const Token& token, Time now) {
  if (token.audience.size() != 1)
    return Errorf("aud length is %d instead of 1", token.audience.size());
  const std::string& aud = token.audience.front();
  if (aud.empty()) return Fail("empty audience");
  log::Info("tok aud %s", util::Outside(aud));
  log::Info("tok iat %v", TimeText(token.issued_at.value_or(kZeroTime)));
  // A missing exp counts as year 1, so any present-day now is later and the token fails as
  // expired.
  const Time exp = token.expiration.value_or(kZeroTime);
  log::Info("tok exp %v", TimeText(exp));
  // The test is strictly later, so a now equal to exp still passes.
  if (now > exp) return Errorf("expired token %v", TimeText(exp));
  // A missing nbf counts as year 1, so it never blocks.
  const Time nbf = token.not_before.value_or(kZeroTime);
  log::Info("tok notbefore %v", TimeText(nbf));
  if (nbf > now) return Fail("token not yet valid");

  // The facts are read only after the audience and time checks pass.
  auto facts = tokenGetClaimsIgnoreTime(token);
  if (!facts) return Fail(facts.error());
  const AccessInfo& i = facts->info;
  return TrustClaims{.Expiry = exp,
                     .Audience = aud,
                     .Name = i.Name,
                     .Email = i.Email,
                     .Phone = i.Phone,
                     .Groups = i.Groups,
                     .DeviceID = i.DeviceID,
                     .SerialNumber = i.SerialNumber,
                     .DeviceOwnership = i.DeviceOwnership,
                     .Platform = i.Platform,
                     .MDMPresent = i.MDMPresent,
                     .IsStagedInstall = i.IsStagedInstall,
                     .Nonce = facts->nonce};
}

}  // namespace zorlin::token
