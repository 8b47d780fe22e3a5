/*
 * Checks the key helpers against the two X25519 key pairs of RFC 7748: deriving a public key,
 * writing keys as hex and base64, and parsing base64 back. It also checks that a rejected key's
 * message names the fault without repeating eight or more characters of the text. Further tests
 * cover hex parsing and freshly generated private keys.
 */
#include "wg/keys.h"

#include <gtest/gtest.h>

namespace zorlin::wg::conf {
namespace {

// A hex key that fails to parse records a test failure but still yields a zero key, so the caller
// keeps running.
Key FromHex(std::string_view hex) {
  auto k = ParseHexKey(hex);
  EXPECT_TRUE(k.has_value()) << hex;
  return k.value_or(Key());
}

// RFC 7748, section 6.1: Alice's and Bob's key pairs.
struct Rfc7748Pair {
  const char* private_hex;
  const char* public_hex;
  const char* private_base64;
  const char* public_base64;
};

// Each entry gives one private key and its public key, each in hex and in base64, and all four
// forms must agree.
constexpr Rfc7748Pair kPairs[] = {
    {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
     "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="},
    {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=",
     "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="},
};

TEST(Keys, Rfc7748DerivationAndTextForms) {
  for (const auto& pair : kPairs) {
    const Key priv = FromHex(pair.private_hex);
    auto pub = PublicKeyOf(priv);
    // The text after << is evaluated only when the assertion fails, so error() is read only when
    // no key came back.
    ASSERT_TRUE(pub.has_value()) << pub.error().message();
    EXPECT_EQ(KeyHex(*pub), pair.public_hex);
    EXPECT_EQ(KeyText(priv), pair.private_base64);
    EXPECT_EQ(KeyText(*pub), pair.public_base64);
    // Parsing the base64 form must give back the very key that was written as text above.
    auto parsed = ParseKey(pair.private_base64);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, priv);
    EXPECT_EQ(KeyHex(priv), pair.private_hex);
  }
}

TEST(Keys, ParseRejectsSayingWhatIsWrongButNeverTheText) {
  struct Case {
    std::string text;
    const char* error_part;
  };
  const std::string good = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  // 32 bytes in base64 take 44 characters, ending in one '=', so each length here is measured
  // against 44.
  const Case cases[] = {
      {"", "want base64 of 32 bytes (44 characters), got 0 characters"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "got 43 characters"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo==", "got 45 characters"},
      // A key read from a file with its line feed, or pasted with blanks around it.
      {good + "\n", "got 45 characters, white space before or after the key"},
      {" " + good + "\r\n", "got 47 characters, white space before or after the key"},
      // 31 and 33 bytes.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "want base64 of 32 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "want base64 of 32 bytes"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC!=", "not base64 (character 43)"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25 Co=", "not base64 (character 41)"},
      // The last character carries bits that no key has.
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=", "not canonical"},
  };
  for (const Case& c : cases) {
    auto k = ParseKey(c.text);
    ASSERT_FALSE(k.has_value()) << c.text;
    const std::string message = k.error().message();
    EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    // Not the text, nor any run of it long enough to narrow a key down.
    for (std::size_t at = 0; at + 8 <= c.text.size(); ++at) {
      // Every 8-character window is searched; for texts shorter than 8, such as the empty one, the
      // loop does not run.
      ASSERT_EQ(message.find(c.text.substr(at, 8)), std::string::npos) << message;
    }
  }
}

TEST(Keys, HexRejects) {
  // "00" has too few digits; 64 'g's have the right length but no hex digit; 64 uppercase 'F's are
  // accepted.
  EXPECT_FALSE(ParseHexKey("00").has_value());
  EXPECT_FALSE(ParseHexKey(std::string(64, 'g')).has_value());
  EXPECT_TRUE(ParseHexKey(std::string(64, 'F')).has_value());
}

TEST(Keys, ZeroAndGenerated) {
  EXPECT_TRUE(Key().IsZero());
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(a->IsZero());
  // X25519 clamping: the low three bits of the first byte are clear, and of the last byte the top
  // bit is clear and the next one set.
  EXPECT_EQ(a->bytes()[0] & 7, 0);
  EXPECT_EQ(a->bytes()[31] & 0xC0, 0x40);
  EXPECT_TRUE(PublicKeyOf(*a).has_value());
}

}  // namespace
}  // namespace zorlin::wg::conf
