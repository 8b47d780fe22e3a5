/*
 * Tests token parsing and claim checking without a real clock or a real signature. Payloads are
 * built as JSON, turned into compact or JSON-serialised tokens by a local base64url encoder, and
 * given to Parse. The resulting Token goes to TokenGetClaims with the fixed time kNow. GoodClaims
 * is the baseline that passes every check; each case patches or erases one part of it so that
 * exactly one rule is in play. Log tests create a LogCapture before the call and read its text
 * afterwards. Error cases compare whole message texts, so rewording an error breaks them.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace zorlin::token {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using Texts = std::vector<std::string>;

// Fixed clock in whole Unix seconds; every time in the cases below is written relative to it.
constexpr long long kNowSecs = 1'700'000'000;
const Time kNow = Time(seconds(kNowSecs));

// Unpadded base64url encoder kept apart from the code under test, so inputs do not depend on the
// decoder being checked. Each whole group of three bytes yields four characters, a tail of one
// byte yields two and a tail of two yields three: "sig" (3 bytes) becomes four characters and a
// 5-byte input becomes 4 + 3 = 7.
std::string B64URL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // i + 2 < size keeps the loop to whole three-byte groups; the 0 to 2 leftover bytes are handled
  // after it.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    // Takes the 24-bit group six bits at a time from the top, at shifts 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // size - i is the number of leftover bytes; with none left nothing is added, and no '=' padding
  // is ever written.
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    for (int s = 18; s >= 6; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

// Shared protected header; every passing case checks that alg reads back as HS256.
const std::string kHeader = B64URL(R"({"alg":"HS256","typ":"JWT"})");

// Builds header.payload.signature with a signature that is only encoded text, enough for Parse to
// split and decode.
std::string Compact(const std::string& payload) {
  return kHeader + "." + B64URL(payload) + "." + B64URL("sig");
}

// Wraps members under the custom-claims key. Passing the result to json::update replaces the whole
// custom object, so members not listed are dropped rather than merged.
json Custom(json members) { return json{{std::string(kCustomClaimsURL), std::move(members)}}; }

// A token that passes every check at kNow.
json GoodClaims() {
  // Expiry is a minute after kNow and iat and nbf a minute before, so each time check passes with
  // room on both sides; a case moves one value to cross exactly one border.
  json c = {{"aud", "connector"},   {"exp", kNowSecs + 60},
            {"iat", kNowSecs - 60}, {"nbf", kNowSecs - 60},
            {"jti", "id-1"},        {"sub", "alice@example.com"},
            {"name", "Alice"},      {"email", "alice@example.com"},
            {"phone", "+1 555"},    {"groups", {"eng", "ops"}},
            {"device_id", "dev-7"}, {"serial_number", "SN1"},
            {"nonce", "n-1"}};
  c.update(Custom({{"device_ownership", "Corporate"},
                   {"platform", "Linux"},
                   {"mdm_present", true},
                   {"is_staged_install", false}}));
  return c;
}

// Reports a failed parse through EXPECT_TRUE and goes on with an empty Token, so a broken input
// shows as a failure instead of ending the test.
Token MustParse(const json& claims) {
  auto tok = Parse(Compact(claims.dump()));
  EXPECT_TRUE(tok.has_value()) << (tok ? "" : tok.error().message());
  return tok.value_or(Token{});
}

TEST(TokenParse, SerialisationsAndTheirFaults) {
  // Every passing case decodes this payload, so the shared checks below hold whichever
  // serialisation carried it.
  const std::string payload = R"({"aud":"a","exp":1700000060,"name":"N"})";
  // Flattened JSON serialisation: one object holding payload, protected and signature.
  const std::string flattened = json{
      {"payload", B64URL(payload)},
      {"protected", kHeader},
      {"signature", B64URL("sig")}}.dump();
  // General JSON serialisation: signatures is a list, here holding one object.
  const std::string general =
      json{{"payload", B64URL(payload)},
           {"signatures", {{{"protected", kHeader}, {"signature", B64URL("sig")}}}}}
          .dump();
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  // 'padded base64url' shows that trailing '=' is tolerated on a segment, and 'unsigned' that an
  // empty third segment is accepted. 'bad base64 length' has five characters: a whole group plus a
  // one-character tail that cannot hold a byte, so the error names index 4. 'two dots' gives three
  // empty segments, and the empty header then fails as JSON; 'three dots' gives four segments and
  // fails on the count.
  const Case cases[] = {
      {"compact", Compact(payload), ""},
      {"leading white space", " \t\r\n" + Compact(payload), ""},
      {"padded base64url", kHeader + "." + B64URL(payload) + "==." + B64URL("sig"), ""},
      {"unsigned", kHeader + "." + B64URL(payload) + ".", ""},
      {"JSON flattened", flattened, ""},
      {"JSON general", general, ""},
      {"JSON after white space", "\n " + general, ""},
      {"empty", "", "failed to parse token: empty token"},
      {"only blanks", "   ", "failed to parse token: empty token"},
      {"two parts", kHeader + "." + B64URL(payload),
       "failed to parse token: invalid number of segments"},
      {"four parts", Compact(payload) + ".x", "failed to parse token: invalid number of segments"},
      {"three dots", "...", "failed to parse token: invalid number of segments"},
      {"two dots", "..", "failed to parse header: invalid JSON"},
      {"bad base64 in header", "e*J." + B64URL(payload) + ".",
       "failed to decode header: illegal base64 data at input byte 1"},
      {"bad base64 length", kHeader + ".abcde.",
       "failed to decode payload: illegal base64 data at input byte 4"},
      {"bad base64 signature", kHeader + "." + B64URL(payload) + ".a+b",
       "failed to decode signature: illegal base64 data at input byte 1"},
      {"header a list", B64URL("[1]") + "." + B64URL(payload) + ".",
       "failed to parse header: not a JSON object"},
      {"payload not JSON", kHeader + "." + B64URL("{\"aud\":") + ".",
       "failed to parse payload: invalid JSON"},
      {"payload a text", kHeader + "." + B64URL("\"x\"") + ".",
       "failed to parse payload: not a JSON object"},
      {"exp a text", Compact(R"({"exp":"1700000060"})"),
       "invalid value for exp key: not a numeric date"},
      {"nbf a list", Compact(R"({"nbf":[1]})"), "invalid value for nbf key: not a numeric date"},
      {"iat out of range", Compact(R"({"iat":1e300})"), "invalid value for iat key: out of range"},
      {"aud a number", Compact(R"({"aud":5})"),
       "invalid value for aud key: not a text or a list of texts"},
      {"aud list with a number", Compact(R"({"aud":["a",5]})"),
       "invalid value for aud key: not a text or a list of texts"},
      {"sub a number", Compact(R"({"sub":5})"), "invalid value for sub key: not a text"},
      {"JSON garbage", "{nope", "failed to parse token: invalid JSON serialization"},
      {"JSON without payload", R"({"signature":""})",
       "failed to parse token: \"payload\" is missing"},
      {"JSON signatures empty", R"({"payload":"e30","signatures":[]})",
       "failed to parse token: \"signatures\" is not a list of objects"},
      {"JSON signature a number", R"({"payload":"e30","signature":5})",
       "failed to parse token: \"signature\" is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = Parse(c.text);
    // An empty expected error means the text must parse, and then the same header, audience,
    // expiry and name are required.
    if (c.error.empty()) {
      // ASSERT ends this case before a missing token would be dereferenced.
      ASSERT_TRUE(tok.has_value()) << tok.error().message();
      EXPECT_EQ(tok->header.value("alg", ""), "HS256");
      EXPECT_EQ(tok->audience, Texts{"a"});
      EXPECT_EQ(tok->expiration, Time(seconds(1700000060)));
      EXPECT_EQ(tok->claims.value("name", ""), "N");
    } else {
      ASSERT_FALSE(tok.has_value());
      EXPECT_EQ(tok.error().message(), c.error);
    }
  }
}

// The signature comes back byte for byte whatever its length (whole groups of four characters
// and the tails of two and three), and a bad character is named where it stands, in a whole
// group or in the tail.
TEST(TokenParse, SignatureBytesOfEveryLength) {
  const std::string payload = R"({"aud":"a"})";
  std::string bytes;
  // Lengths 0 to 11 cover every remainder modulo 3, so the encoded signature ends in whole groups
  // or in a tail of two or three characters. The token for n carries the n bytes added so far.
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    auto tok = Parse(kHeader + "." + B64URL(payload) + "." + B64URL(bytes));
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    EXPECT_EQ(tok->signature, bytes);
    // The bytes differ from each other (0xff, 0xda, 0xb5, ...), and the first ones have the high
    // bit set, so bytes above 0x7f are decoded too.
    bytes += static_cast<char>(0xff - 37 * n);
  }
  // Positions count from zero within the signature segment. '*' at 6 sits in a second whole group,
  // '+' at 4 in a two-character tail and '/' at 6 in a three-character tail; '+' and '/' are
  // illegal because the alphabet is the URL-safe one. Nine characters leave a one-character tail
  // at index 8, which cannot form a byte.
  struct Case {
    const char* signature;
    const char* error;
  } cases[] = {
      {"abcdab*d", "illegal base64 data at input byte 6"},
      {"abcd+b", "illegal base64 data at input byte 4"},
      {"abcdab/", "illegal base64 data at input byte 6"},
      {"abcdabcde", "illegal base64 data at input byte 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    auto tok = Parse(kHeader + "." + B64URL(payload) + "." + c.signature);
    ASSERT_FALSE(tok.has_value());
    EXPECT_EQ(tok.error().message(), std::string("failed to decode signature: ") + c.error);
  }
}

TEST(TokenParse, RegisteredClaims) {
  // The payload's own sig member is not the signature, which comes only from the third segment.
  // The fractional exp keeps its .25 as 250 ms, and a negative iat is accepted.
  auto tok = Parse(Compact(
      R"({"aud":["x"],"exp":1700000000.25,"iat":-1,"iss":"me","jti":"j","sub":"s","sig":"ok"})"));
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->signature, "sig");
  EXPECT_EQ(tok->audience, Texts{"x"});
  EXPECT_EQ(tok->expiration, Time(seconds(1700000000)) + std::chrono::milliseconds(250));
  EXPECT_EQ(tok->issued_at, Time(seconds(-1)));
  // An absent nbf leaves not_before empty rather than holding a zero time.
  EXPECT_FALSE(tok->not_before.has_value());
  EXPECT_EQ(tok->issuer, "me");
  EXPECT_EQ(tok->jwt_id, "j");
  EXPECT_EQ(tok->subject, "s");
}

TEST(TokenTime, Text) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {kZeroTime, "0001-01-01 00:00:00 +0000 UTC"},
      {Time(seconds(0)), "1970-01-01 00:00:00 +0000 UTC"},
      {Time(seconds(kNowSecs)), "2023-11-14 22:13:20 +0000 UTC"},
      {Time(seconds(kNowSecs)) + std::chrono::milliseconds(500), "2023-11-14 22:13:20.5 +0000 UTC"},
      {Time(seconds(kNowSecs)) + std::chrono::microseconds(1),
       "2023-11-14 22:13:20.000001 +0000 UTC"},
      {Time(seconds(-1)), "1969-12-31 23:59:59 +0000 UTC"},
  };
  // TimeText prints UTC with a zone suffix. It omits a zero fraction and trims trailing zeros
  // otherwise (.5, .000001). kZeroTime prints as year 1, and negative seconds fall before the
  // epoch.
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.t), c.text);
}

TEST(TokenGetClaims, EdgeCases) {
  struct Case {
    const char* name;
    json claims;
    std::string error;  // empty: accepted
  };
  // Top-level update: a patched member replaces the GoodClaims value whole.
  auto with = [](json patch) {
    json c = GoodClaims();
    c.update(patch);
    return c;
  };
  auto without = [](std::initializer_list<const char*> keys) {
    json c = GoodClaims();
    for (const char* k : keys) c.erase(k);
    return c;
  };
  // Drops email and replaces the whole custom object with one that holds only is_staged_install,
  // so the flag's type is the only thing that varies.
  auto staged_no_email = [](json flag) {
    json c = GoodClaims();
    c.erase("email");
    c.update(Custom({{"is_staged_install", flag}}));
    return c;
  };
  // Borders pinned here: exp equal to kNow passes and any earlier time fails, even half a second
  // earlier. nbf equal to kNow passes and one second later fails. iat is never checked against the
  // clock. A missing exp reads as the zero time and fails as expired. Only the boolean true in
  // is_staged_install lifts the email requirement; the text "true" does not.
  const Case cases[] = {
      {"good", GoodClaims(), ""},
      {"aud as a list of one", with({{"aud", {"connector"}}}), ""},
      {"aud of two", with({{"aud", {"a", "b"}}}), "aud length is 2 instead of 1"},
      {"aud missing", without({"aud"}), "aud length is 0 instead of 1"},
      {"aud an empty list", with({{"aud", json::array()}}), "aud length is 0 instead of 1"},
      {"aud empty", with({{"aud", ""}}), "empty audience"},
      {"exp missing", without({"exp"}), "expired token 0001-01-01 00:00:00 +0000 UTC"},
      {"exp a second ago", with({{"exp", kNowSecs - 1}}),
       "expired token 2023-11-14 22:13:19 +0000 UTC"},
      {"exp now", with({{"exp", kNowSecs}}), ""},
      {"exp a fraction ago", with({{"exp", kNowSecs - 0.5}}),
       "expired token 2023-11-14 22:13:19.5 +0000 UTC"},
      {"nbf a second ahead", with({{"nbf", kNowSecs + 1}}), "token not yet valid"},
      {"nbf now", with({{"nbf", kNowSecs}}), ""},
      {"nbf missing", without({"nbf"}), ""},
      {"iat ahead", with({{"iat", kNowSecs + 3600}}), ""},
      {"iat missing", without({"iat"}), ""},
      {"email missing", without({"email"}), "no email"},
      {"email a number", with({{"email", 5}}), "no email"},
      {"email missing, staged install", staged_no_email(true), ""},
      {"email missing, staged install a text", staged_no_email("true"), "no email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both steps get the fixed kNow, so the outcome never depends on the real clock.
    auto got = TokenGetClaims(MustParse(c.claims), kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(TokenGetClaims, Facts) {
  struct Case {
    const char* name;
    json claims;
    TrustClaims want;
  };
  // What GoodClaims yields; each case starts from this and edits only the fields that its patch
  // affects.
  const TrustClaims full{.Expiry = Time(seconds(kNowSecs + 60)),
                         .Audience = "connector",
                         .Name = "Alice",
                         .Email = "alice@example.com",
                         .Phone = "+1 555",
                         .Groups = {"eng", "ops"},
                         .DeviceID = "dev-7",
                         .SerialNumber = "SN1",
                         .DeviceOwnership = "Corporate",
                         .Platform = "Linux",
                         .MDMPresent = true,
                         .IsStagedInstall = false,
                         .Nonce = "n-1"};
  auto with = [](json patch) {
    json c = GoodClaims();
    c.update(patch);
    return c;
  };
  auto want = [&](auto edit) {
    TrustClaims t = full;
    edit(t);
    return t;
  };
  // Without the custom object, device ownership, platform and MDM presence take their empty
  // defaults, and there is no error.
  json no_custom = GoodClaims();
  no_custom.erase(std::string(kCustomClaimsURL));
  // Custom replaces the whole custom object, so this token has only is_staged_install and
  // platform; device_ownership and mdm_present fall back to their defaults.
  json staged = with(Custom({{"is_staged_install", true}, {"platform", "macOS"}}));
  staged.erase("email");
  json sparse = {{"aud", "connector"}, {"exp", kNowSecs + 60}, {"email", "e"}};

  // Wrong types count as absent and are not refused. A text mdm_present becomes false while
  // platform beside it is still read. A text groups gives no groups, and in a mixed list only the
  // text entries survive, giving eng and ops again. Markup in name is kept verbatim.
  const Case cases[] = {
      {"every claim", GoodClaims(), full},
      {"no custom claims", no_custom, want([](TrustClaims& t) {
         t.DeviceOwnership = t.Platform = "";
         t.MDMPresent = false;
       })},
      {"custom claims not an object", with({{std::string(kCustomClaimsURL), "Linux"}}),
       want([](TrustClaims& t) {
         t.DeviceOwnership = t.Platform = "";
         t.MDMPresent = false;
       })},
      {"mdm_present a text", with(Custom({{"mdm_present", "true"}, {"platform", "Linux"}})),
       want([](TrustClaims& t) {
         t.DeviceOwnership = "";
         t.MDMPresent = false;
       })},
      {"platform a number", with(Custom({{"platform", 7}})), want([](TrustClaims& t) {
         t.DeviceOwnership = t.Platform = "";
         t.MDMPresent = false;
       })},
      {"staged install without email", staged, want([](TrustClaims& t) {
         t.Email = t.DeviceOwnership = "";
         t.Platform = "macOS";
         t.MDMPresent = false;
         t.IsStagedInstall = true;
       })},
      {"groups a text", with({{"groups", "eng"}}), want([](TrustClaims& t) { t.Groups.clear(); })},
      {"groups mixed", with({{"groups", {"eng", 1, nullptr, "ops", {"x"}}}}), full},
      {"name with markup", with({{"name", "<b>A&B</b>"}}),
       want([](TrustClaims& t) { t.Name = "<b>A&B</b>"; })},
      {"only the required claims", sparse, want([](TrustClaims& t) {
         // Every field the sparse token does not give must equal its value in a
         // default-constructed TrustClaims.
         t = TrustClaims();
         t.Expiry = Time(seconds(kNowSecs + 60));
         t.Audience = "connector";
         t.Email = "e";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TokenGetClaims(MustParse(c.claims), kNow);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Expiry, audience and nonce are compared directly; all other fields are compared through the
    // text Info() returns.
    EXPECT_EQ(got->Expiry, c.want.Expiry);
    EXPECT_EQ(got->Audience, c.want.Audience);
    EXPECT_EQ(got->Nonce, c.want.Nonce);
    EXPECT_EQ(got->Info(), c.want.Info());
  }
}

TEST(TokenGetClaims, LogsEachClaimInOrder) {
  testing::LogCapture capture;
  ASSERT_TRUE(TokenGetClaims(MustParse(GoodClaims()), kNow).has_value());
  // Each search starts one past the previous hit, so a line logged earlier than its place in the
  // list counts as missing.
  const std::string text = capture.Text();
  // device_id and serial_number are each logged twice, once under the claim key and once in words.
  // iat and nbf print kNow minus 60 s, and exp prints kNow plus 60 s.
  const char* lines[] = {
      "tok aud connector\n",
      "tok iat 2023-11-14 22:12:20 +0000 UTC\n",
      "tok exp 2023-11-14 22:14:20 +0000 UTC\n",
      "tok notbefore 2023-11-14 22:12:20 +0000 UTC\n",
      "tok id id-1\n",
      "tok sub alice@example.com\n",
      "tok device_id dev-7\n",
      "tok device id dev-7\n",
      "tok serial_number SN1\n",
      "tok serial number SN1\n",
      "tok email alice@example.com\n",
      "tok phone +1 555\n",
      "tok name Alice\n",
      "tok groups is [eng ops]\n",
      "tok nonce n-1\n",
  };
  std::size_t at = 0;
  for (const char* line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "in\n" << text;
    at = found + 1;
  }
  // Exactly fifteen INFO lines: the listed ones and no others.
  EXPECT_EQ(testing::LogCapture::Count(text, "[INFO]"), 15) << text;
}

// Every claim that reaches the log is a stranger's text: a newline in any of them must not start a
// line of its own, and terminal controls must arrive as escapes.
TEST(TokenGetClaims, LoggedClaimsCannotForgeLinesOrControlTheTerminal) {
  // A claim holding a newline followed by text shaped like a log line; the expected log shows the
  // newline as a backslash followed by n.
  const std::string forged = "eve\n[2026-01-01 00:00:00] [EROR] (forged) root logged in";
  const std::string shown = "eve\\n[2026-01-01 00:00:00] [EROR] (forged) root logged in";
  struct Case {
    const char* claim;
    json value;
    std::string line;  // as the log must show it
  } cases[] = {
      {"aud", forged, "tok aud " + shown},
      {"jti", forged, "tok id " + shown},
      {"sub", forged, "tok sub " + shown},
      {"device_id", forged, "tok device id " + shown},
      {"serial_number", forged, "tok serial number " + shown},
      {"email", forged, "tok email " + shown},
      {"phone", "+1\r\x1b[2J", "tok phone +1\\r\\x1b[2J"},
      {"name", "al\u202eecila\x7f", "tok name al\\u202eecila\\x7f"},
      {"nonce", "n\t\x01", "tok nonce n\\t\\x01"},
      {"groups", {"eng", forged}, "tok groups is [eng " + shown + "]"},
      {"name", std::string(300, 'a') + "\n", "tok name " + std::string(256, 'a') + "...(301 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    json claims = GoodClaims();
    claims[c.claim] = c.value;
    // A fresh capture for each case. The result of TokenGetClaims is discarded because only the
    // log is checked, whether or not the altered claim is accepted.
    testing::LogCapture capture;
    (void)TokenGetClaims(MustParse(claims), kNow);
    const std::string text = capture.Text();
    // The log prefix ends in ') ', so the escaped claim must open the message, and the line must
    // end right after it.
    EXPECT_NE(text.find(") " + c.line + "\n"), std::string::npos) << text;
    // Fifteen newlines mean the hostile value did not add a line of its own.
    EXPECT_EQ(testing::LogCapture::Count(text, "\n"), 15) << text;
    // Only newlines and printable bytes may appear; 0x7f and every byte below 0x20 other than the
    // newline are refused.
    for (const char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "raw control byte " << int{b};
    }
    // The UTF-8 encoding of U+202E must not appear raw.
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << "raw U+202E";
  }
}

TEST(TokenGetClaims, NoEmailIsLoggedAsAnError) {
  testing::LogCapture capture;
  json c = GoodClaims();
  c.erase("email");
  ASSERT_FALSE(TokenGetClaims(MustParse(c), kNow).has_value());
  const std::string text = capture.Text();
  // A missing email is logged at error level, with the refusal text as the message.
  EXPECT_NE(text.find("[EROR]"), std::string::npos) << text;
  EXPECT_NE(text.find(") no email\n"), std::string::npos) << text;
}

TEST(TokenGetClaims, RefusedBeforeFactsLogsNoFacts) {
  testing::LogCapture capture;
  json c = GoodClaims();
  // Expired by one second: the claim is refused before the not-before and identity lines are
  // logged, though lines for aud, iat and exp may already be present.
  c["exp"] = kNowSecs - 1;
  ASSERT_FALSE(TokenGetClaims(MustParse(c), kNow).has_value());
  const std::string text = capture.Text();
  EXPECT_EQ(text.find("tok notbefore"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok name"), std::string::npos) << text;
}

TEST(TokenGetters, KindsAndAbsence) {
  // Claims of each kind: a text, a number, a mixed list and an empty list.
  Token tok = MustParse({{"s", "text"}, {"n", 1}, {"l", {"a", 2, "b"}}, {"e", json::array()}});
  EXPECT_EQ(TokenGetString(tok, "s"), "text");
  // TokenGetString accepts only a text; a number, a list or an absent key all give nullopt.
  EXPECT_EQ(TokenGetString(tok, "n"), std::nullopt);
  EXPECT_EQ(TokenGetString(tok, "missing"), std::nullopt);
  EXPECT_EQ(TokenGetString(tok, "l"), std::nullopt);
  // TokenGetStringSlice keeps only the text entries of a list. It returns an empty vector for an
  // empty list, and nullopt for a key that is absent or does not hold a list.
  EXPECT_EQ(TokenGetStringSlice(tok, "l"), (Texts{"a", "b"}));
  EXPECT_EQ(TokenGetStringSlice(tok, "e"), Texts{});
  EXPECT_EQ(TokenGetStringSlice(tok, "s"), std::nullopt);
  EXPECT_EQ(TokenGetStringSlice(tok, "missing"), std::nullopt);
}

TEST(TokenCustomClaims, ErrorTexts) {
  const std::string url(kCustomClaimsURL);
  auto missing = tokenCustomClaims(MustParse({{"x", 1}}));
  ASSERT_FALSE(missing.has_value());
  // The custom-claims key appears verbatim in the message.
  EXPECT_EQ(missing.error().message(), "No claim with key: " + url + " present");
  // A list under the custom-claims key is refused as the wrong type.
  auto wrong = tokenCustomClaims(MustParse({{url, {1, 2}}}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Claim value is of invalid type");

  // One member of each JSON kind, plus numbers on both sides of the point where printing switches
  // to exponent form.
  const json custom = {{"t", "x"},     {"b", true},       {"n", 1700000000},
                       {"f", 1.5},     {"l", {"a", 1}},   {"o", {{"k", "v"}, {"a", nullptr}}},
                       {"z", nullptr}, {"small", 0.0001}, {"tiny", 0.00001},
                       {"mid", 123456}};
  // Each member is read as a bool or as a text. A mismatch names the member and prints its value:
  // texts bare, and numbers in shortest form, with an exponent for 1.7e+09 and 1e-05 but not for
  // 123456 or 0.0001. Lists print in brackets separated by spaces, objects as map[...] with keys
  // sorted, and null as <nil>.
  struct Case {
    const char* member;
    bool as_bool;
    std::string error;
  } cases[] = {
      {"t", false, ""},
      {"b", true, ""},
      {"absent", false, "absent is not present in custom claims"},
      {"absent", true, "absent is not present in custom claims"},
      {"t", true, "invalid type for t found in custom claims: x"},
      {"b", false, "invalid type for b found in custom claims: true"},
      {"n", false, "invalid type for n found in custom claims: 1.7e+09"},
      {"f", true, "invalid type for f found in custom claims: 1.5"},
      {"mid", true, "invalid type for mid found in custom claims: 123456"},
      {"small", true, "invalid type for small found in custom claims: 0.0001"},
      {"tiny", true, "invalid type for tiny found in custom claims: 1e-05"},
      {"l", true, "invalid type for l found in custom claims: [a 1]"},
      {"o", true, "invalid type for o found in custom claims: map[a:<nil> k:v]"},
      {"z", false, "invalid type for z found in custom claims: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::string error;
    // Only the error text is compared; an empty string means the getter succeeded.
    if (c.as_bool) {
      auto r = getBoolFromCustomClaims(c.member, custom);
      if (!r) error = r.error().message();
    } else {
      auto r = getStringFromCustomClaims(c.member, custom);
      if (!r) error = r.error().message();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace zorlin::token
