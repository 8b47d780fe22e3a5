/*
 * Checks the wrappers for sealing, hashing, MACs, key derivation and X25519 against fixed vectors,
 * and against compositions of the module's own primitives, such as HMAC rebuilt from two plain
 * hashes and the KDF rebuilt from HMAC calls. Beyond the vectors, it pins the contracts callers
 * rely on: in-place sealing and opening, nonces built from a counter, outputs sized by the
 * caller's buffer, and failures that leave zeroed output and no key in the thread's reused cipher
 * context. FailHashesForTesting and SealWithLeftoverKeyForTesting are test switches that each test
 * resets before it ends.
 */
#include "wg/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "wg/hex.h"

namespace zorlin::wg {
namespace {

using testing::Array;
using testing::Hex;
using testing::Unhex;

// Views the string's bytes without copying and without the terminator, so the span is valid only
// while the string it views lives.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
constexpr std::string_view kSunscreenKey =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kSunscreenAad = "50515253c0c1c2c3c4c5c6c7";

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  const Key key = Array<Key>(kSunscreenKey);
  const auto nonce = Array<std::array<std::uint8_t, 12>>("070000004041424344454647");
  const auto aad = Unhex(kSunscreenAad);
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945"
      "585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // Sealed output is the plaintext length plus kTagSize, with the tag after the ciphertext, and
  // that is the layout the expected hex is compared against.
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(SealWithNonce(key, nonce, Text(kSunscreen), aad, sealed));
  EXPECT_EQ(Hex(sealed), expected);

  std::vector<std::uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(OpenWithNonce(key, nonce, sealed, aad, plain));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
            kSunscreen);

  // Every single-bit change of ciphertext, tag or additional data must be refused.
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    // The three positions are the first ciphertext byte, one in the middle and the last byte,
    // which lies in the tag, so both the ciphertext and the tag check are exercised.
    auto bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(OpenWithNonce(key, nonce, bad, aad, plain)) << i;
  }
  auto bad_aad = aad;
  bad_aad[0] ^= 0x80;
  EXPECT_FALSE(OpenWithNonce(key, nonce, sealed, bad_aad, plain));
  // An input shorter than one tag cannot hold a tag at all, so it must be refused before any
  // length arithmetic runs.
  EXPECT_FALSE(OpenWithNonce(key, nonce, Bytes(sealed).first(kTagSize - 1), aad, plain));
}

TEST(Crypto, CounterNonceIsLittleEndianAfterFourZeroBytes) {
  const Key key = Array<Key>(kSunscreenKey);
  const std::uint64_t counter = 0x0102030405060708ULL;
  // Seal builds its nonce from four zero bytes and then the counter in little-endian order, so
  // 0x0102030405060708 appears as the bytes 08 down to 01.
  const auto nonce = Array<std::array<std::uint8_t, 12>>("000000000807060504030201");
  std::vector<std::uint8_t> a(kSunscreen.size() + kTagSize), b(a.size());
  ASSERT_TRUE(Seal(key, counter, Text(kSunscreen), {}, a));
  ASSERT_TRUE(SealWithNonce(key, nonce, Text(kSunscreen), {}, b));
  EXPECT_EQ(a, b);

  // In place, as the data path uses it.
  std::vector<std::uint8_t> buf(kSunscreen.begin(), kSunscreen.end());
  buf.resize(buf.size() + kTagSize);
  // The input is the first kSunscreen.size() bytes of buf and the output is all of buf, so the
  // ciphertext overwrites the text and the tag fills the kTagSize bytes added at 178.
  ASSERT_TRUE(Seal(key, counter, Bytes(buf).first(kSunscreen.size()), {}, buf));
  EXPECT_EQ(buf, a);
  // Opening in place leaves the plaintext at the front of buf, and the trailing tag bytes are left
  // as they were, so only the text's length is compared.
  ASSERT_TRUE(Open(key, counter, buf, {}, buf));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), kSunscreen.size()),
            kSunscreen);
  // The next counter gives a different nonce, so the tag check fails, which is what refuses a
  // packet opened under the wrong counter.
  EXPECT_FALSE(Open(key, counter + 1, a, {}, buf));
}

// The cipher context each thread reuses must not keep a transport key after the message: the
// keypair is wiped when it expires, and a copy in thread-local state would outlive it. Each
// operation, failed ones included, leaves a context that no longer seals as its key did.
TEST(Crypto, TheThreadsCipherContextKeepsNoKeyAfterUse) {
  const Key key = Array<Key>(kSunscreenKey);
  const auto nonce = Array<std::array<std::uint8_t, 12>>("070000004041424344454647");
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(SealWithNonce(key, nonce, Text(kSunscreen), {}, sealed));
  // Flipping the last byte breaks only the tag, so the refused open still loads the key before it
  // fails, and that failure path must wipe the key too.
  auto forged = sealed;
  forged.back() ^= 1;
  struct Case {
    const char* what;
    std::function<void()> use;
  };
  std::vector<std::uint8_t> scratch(sealed.size());
  const Case cases[] = {
      {"seal", [&] { ASSERT_TRUE(SealWithNonce(key, nonce, Text(kSunscreen), {}, scratch)); }},
      {"open", [&] { ASSERT_TRUE(OpenWithNonce(key, nonce, sealed, {}, scratch)); }},
      {"refused open", [&] { ASSERT_FALSE(OpenWithNonce(key, nonce, forged, {}, scratch)); }},
      {"seal with counter", [&] { ASSERT_TRUE(Seal(key, 7, Text(kSunscreen), {}, scratch)); }},
  };
  for (const Case& c : cases) {
    c.use();
    std::vector<std::uint8_t> leftover(sealed.size());
    // Seals with whatever key is left in this thread's context; if the result equals sealed, the
    // key from the case just run has survived the call.
    ASSERT_TRUE(SealWithLeftoverKeyForTesting(nonce, Text(kSunscreen), leftover)) << c.what;
    EXPECT_NE(leftover, sealed) << "the key outlived: " << c.what;
  }
}

TEST(Crypto, XChaCha20Poly1305) {
  // The test vector of the XChaCha20-Poly1305 construction's draft, appendix A.3.1.
  const Key key = Array<Key>(kSunscreenKey);
  // The extended construction takes a nonce of kXNonceSize bytes, not 12, and seals under the same
  // key and the same additional data as the 12-byte test.
  const auto nonce = Array<std::array<std::uint8_t, kXNonceSize>>(
      "404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = Unhex(kSunscreenAad);
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(XSeal(key, nonce, Text(kSunscreen), aad, sealed));
  EXPECT_EQ(Hex(sealed), expected);
  std::vector<std::uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(XOpen(key, nonce, sealed, aad, plain));
  sealed[3] ^= 4;
  EXPECT_FALSE(XOpen(key, nonce, sealed, aad, plain));
}

TEST(Crypto, Blake2sRfc7693) {
  Key out;
  // Hash takes a list of parts, and the digest size comes from the output buffer.
  ASSERT_TRUE(Hash({Text("abc")}, out));
  EXPECT_EQ(Hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  Key split;
  ASSERT_TRUE(Hash({Text("a"), Text(""), Text("bc")}, split));
  EXPECT_EQ(split, out);
}

TEST(Crypto, KeyedBlake2s) {
  // The reference keyed answer for the empty input with key 00..1f (BLAKE2's own KAT file).
  const auto key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Key out;
  // KeyedMac takes its output length from out; here it is a full Key.
  ASSERT_TRUE(KeyedMac(key, {}, out));
  EXPECT_EQ(Hex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");

  // Lengths are a parameter of the function, not a truncation.
  Mac short_mac;
  ASSERT_TRUE(KeyedMac(key, {}, short_mac));
  // A kMacSize output is computed with that length as a parameter, so it differs from the first
  // kMacSize bytes of the 32-byte result; truncating a longer MAC would not give a matching value.
  EXPECT_NE(Hex(short_mac), Hex(Bytes(out).first(kMacSize)));

}

TEST(Crypto, HmacIsTheStandardConstructionOverBlake2s) {
  // HMAC(k, m) = H((k ^ opad) || H((k ^ ipad) || m)) with BLAKE2s's 64-byte block.
  const auto key = Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // The 20-byte key is shorter than the block, so it is padded with 44 zero bytes before the XOR
  // with each pad.
  std::array<std::uint8_t, 64> ipad{}, opad{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Key inner, expected, got;
  ASSERT_TRUE(Hash({ipad, Text("Hi There")}, inner));
  ASSERT_TRUE(Hash({opad, inner}, expected));
  // The message is passed as two parts to show Hmac hashes them as one concatenated message.
  ASSERT_TRUE(Hmac(key, {Text("Hi "), Text("There")}, got));
  EXPECT_EQ(got, expected);
}

TEST(Crypto, KdfChainsEachOutputFromThePrevious) {
  const Key ck = Array<Key>(kSunscreenKey);
  const auto input = Text("input");
  Key t1, t2, t3;
  Key* outs[] = {&t1, &t2, &t3};
  // Kdf fills as many outputs as outs holds. The first is HMAC(prk, 1) with prk = HMAC(ck, input),
  // and each later one is HMAC(prk, previous || i), as rebuilt below.
  ASSERT_TRUE(Kdf(ck, input, outs));
  Key prk, e1, e2, e3;
  ASSERT_TRUE(Hmac(ck, {input}, prk));
  const std::uint8_t one = 1, two = 2, three = 3;
  ASSERT_TRUE(Hmac(prk, {Bytes(&one, 1)}, e1));
  ASSERT_TRUE(Hmac(prk, {e1, Bytes(&two, 1)}, e2));
  ASSERT_TRUE(Hmac(prk, {e2, Bytes(&three, 1)}, e3));
  EXPECT_EQ(t1, e1);
  EXPECT_EQ(t2, e2);
  EXPECT_EQ(t3, e3);
  // Fewer outputs are a prefix of more.
  Key only;
  Key* one_out[] = {&only};
  ASSERT_TRUE(Kdf(ck, input, one_out));
  EXPECT_EQ(only, e1);
}

// A hash that OpenSSL refuses says so and leaves its output zeroed, never a stale or unset
// digest that a caller could go on with: refused by OpenSSL itself (a MAC size it does not
// offer) and by every step failing as it does when an algorithm or memory is missing.
TEST(Crypto, ARefusedHashFailsAndLeavesNoDigest) {
  const Key key = Array<Key>(kSunscreenKey);
  struct Case {
    const char* what;
    bool fail_all;
    std::function<bool(MutableBytes out)> run;
    std::size_t size;
  };
  // Each output starts filled with 0xaa, so a zero result proves the function wrote zeros rather
  // than left its buffer alone. The lambdas run on a Key of their own and copy it out, so
  // fixed-size outputs go through the same check.
  const Case cases[] = {
      {"keyed MAC of an unsupported size", false,
       [&](MutableBytes out) { return KeyedMac(key, Text("m"), out); }, 33},
      {"hash", true,
       [&](MutableBytes out) {
         Key k;
         std::fill(k.begin(), k.end(), 0xaa);
         const bool ok = Hash({Text("abc")}, k);
         std::copy(k.begin(), k.end(), out.begin());
         return ok;
       },
       kKeySize},
      {"keyed MAC", true, [&](MutableBytes out) { return KeyedMac(key, Text("m"), out); }, kMacSize},
      {"HMAC", true,
       [&](MutableBytes out) {
         Key k;
         std::fill(k.begin(), k.end(), 0xaa);
         const bool ok = Hmac(key, {Text("m")}, k);
         std::copy(k.begin(), k.end(), out.begin());
         return ok;
       },
       kKeySize},
      {"KDF", true,
       [&](MutableBytes out) {
         Key a, b;
         std::fill(a.begin(), a.end(), 0xaa);
         std::fill(b.begin(), b.end(), 0xaa);
         Key* outs[] = {&a, &b};
         const bool ok = Kdf(key, Text("m"), outs);
         std::copy(a.begin(), a.end(), out.begin());
         // Both KDF outputs sit side by side in out, so a second output that was left unwiped
         // would show.
         std::copy(b.begin(), b.end(), out.begin() + kKeySize);
         return ok;
       },
       2 * kKeySize},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.size, 0xaa);
    // The switch is reset straight after the call and before the checks, so the final hash below
    // runs with hashing working again.
    FailHashesForTesting(c.fail_all);
    const bool ok = c.run(out);
    FailHashesForTesting(false);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(IsZero(out)) << c.what << ": " << Hex(out);
  }
  // The failure was this call's alone.
  Key out;
  EXPECT_TRUE(Hash({Text("abc")}, out));
  EXPECT_EQ(Hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Crypto, X25519Rfc7748) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  // The second and third rows are the two parties of one exchange, each with its own scalar and
  // the other's public value, so both give the same shared secret.
  const Case cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Section 6.1, both directions.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    Key out;
    ASSERT_TRUE(Dh(Array<Key>(c.scalar), Array<Key>(c.u), out)) << c.scalar;
    EXPECT_EQ(Hex(out), c.result);
  }
  Key pub;
  // The scalar of row two yields the u of row three, which is that party's public key.
  ASSERT_TRUE(PublicOf(Array<Key>(cases[1].scalar), pub));
  EXPECT_EQ(Hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // A low-order point gives an all-zero secret, which must be refused.
  Key zero_result;
  EXPECT_FALSE(Dh(Array<Key>(cases[0].scalar), Key{}, zero_result));
  EXPECT_TRUE(IsZero(zero_result));
}

TEST(Crypto, GeneratedKeysAreClampedAndAgree) {
  Key a, b, pa, pb, ab, ba;
  ASSERT_TRUE(GeneratePrivate(a));
  ASSERT_TRUE(GeneratePrivate(b));
  // Clamping clears the low three bits of the first byte, and in the last byte it clears the top
  // bit and sets the next, so masking with 0xc0 leaves exactly 0x40.
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  ASSERT_TRUE(PublicOf(a, pa));
  ASSERT_TRUE(PublicOf(b, pb));
  // Each side's secret with the other's public must match, which checks GeneratePrivate, PublicOf
  // and Dh together.
  ASSERT_TRUE(Dh(a, pb, ab));
  ASSERT_TRUE(Dh(b, pa, ba));
  EXPECT_EQ(ab, ba);
}

}  // namespace
}  // namespace zorlin::wg
