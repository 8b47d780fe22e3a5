#pragma once

// Trust tokens: the JSON Web Token an access tier puts in front of a request, naming the user and
// describing the device. Parse reads a token without a key (nothing here verifies a signature);
// TokenGetClaims checks its audience and time limits and gathers the user and device facts.
//
//   auto tok = token::Parse(header_value);
//   if (tok) auto claims = token::TokenGetClaims(*tok, token::Now());

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::token {

// A point in time, in UTC. Numeric dates keep fractions of a second to the microsecond.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// What an absent date counts as: January 1 of the year 1, midnight UTC.
inline constexpr Time kZeroTime =
    Time(std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1));

Time Now();

// "2006-01-02 15:04:05.5 +0000 UTC": the fraction only when it is not zero.
std::string TimeText(Time t);

// The name of the claim that holds the maker's custom claims object.
inline constexpr std::string_view kCustomClaimsURL = "https://zorlin.io/claims/custom";

// A token as read from its serialisation. The registered claims are checked for their kind when
// the token is read; every claim, registered or not, is also in `claims`.
struct Token {
  nlohmann::json header = nlohmann::json::object();
  std::string signature;                                  // decoded bytes
  std::vector<std::string> audience;                      // "aud": one text counts as a list of one
  std::optional<Time> expiration, issued_at, not_before;  // "exp", "iat", "nbf"
  std::optional<std::string> issuer, jwt_id, subject;     // "iss", "jti", "sub"
  nlohmann::json claims = nlohmann::json::object();
};

// Reads a token in the compact serialisation (three base64url parts joined by dots) or, when its
// first character after leading white space is '{', in the JSON serialisation (general or
// flattened; the first signature counts). The header and signature are decoded, the payload is
// read as the claims. Errors name the part that failed.
util::Result<Token> Parse(std::string_view text);

struct AccessInfo {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
  std::string DeviceID;
  std::string SerialNumber;
  std::string DeviceOwnership;
  std::string Platform;
  bool MDMPresent = false;
  bool IsStagedInstall = false;

  bool operator==(const AccessInfo&) const = default;
};

struct TrustClaims {
  Time Expiry = kZeroTime;
  std::string Audience;
  std::string Name;
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
  std::string DeviceID;
  std::string SerialNumber;
  std::string DeviceOwnership;
  std::string Platform;
  bool MDMPresent = false;
  bool IsStagedInstall = false;
  std::string Nonce;

  AccessInfo Info() const;
};

// Checks the audience (exactly one, non-empty entry), expiry and not-before against `now`, then
// reads the facts. Logs each claim it looks at.
util::Result<TrustClaims> TokenGetClaims(const Token& token, Time now);

// The claim when present and a text, logged as "tok <name> <value>"; otherwise nothing.
std::optional<std::string> TokenGetString(const Token& token, std::string_view name);

// The text entries of the claim when present and a list (other entries skipped), logged as
// "tok <name> is [a b]"; otherwise nothing.
std::optional<std::vector<std::string>> TokenGetStringSlice(const Token& token,
                                                            std::string_view name);

struct ClaimsIgnoreTime {
  AccessInfo info;
  std::string nonce;
};

// The facts without the audience and time checks. Fails with "no email" (and logs it) when the
// token names no email and is not a staged install.
util::Result<ClaimsIgnoreTime> tokenGetClaimsIgnoreTime(const Token& token);

util::Result<nlohmann::json> tokenCustomClaims(const Token& token);
util::Result<std::string> getStringFromCustomClaims(std::string_view name,
                                                    const nlohmann::json& custom);
util::Result<bool> getBoolFromCustomClaims(std::string_view name, const nlohmann::json& custom);

// A JSON value as the log prints a decoded value: texts bare, lists as "[a b]", objects as
// "map[k:v]" with sorted keys, null as "<nil>", numbers in their shortest form.
std::string JSONValueText(const nlohmann::json& value);

}  // namespace zorlin::token
