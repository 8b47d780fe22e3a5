/*
 * Tests for the checks that admit an OpenSSH user certificate: CertAuthority::authenticate takes a
 * certificate blob and a client address and returns ok or a refusal whose exact message each case
 * compares. Each CertAuthority gets a fixed clock from At and its CA key text from UpdateSSHConfig
 * before it authenticates anything. Certificates come either from the real ssh-keygen, run in a
 * temporary directory, or from CertSpec built and signed with an Ed25519Key. Further tests cover
 * VerifySignature on its own, the mapping of refusal messages to counted classes by
 * RefusalClassOf, and what gets logged when the CA key does not match.
 */
#include "sshd/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sshd/cert.h"
#include "sshd/cert_builder.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "util/outside_text.h"
#include "util/proc.h"

namespace zorlin::sshd {
namespace {

using testing::CertSpec;
using testing::Ed25519Key;
using testing::Option;
using testing::Str;

// Fixed time handed to every CertAuthority, so validity windows set relative to it give exact
// results.
constexpr std::int64_t kNow = 1'800'000'000;

// Decodes standard base64 through OpenSSL and returns an empty string on invalid input. The output
// buffer is sized to the input length, which is always at least the decoded size.
std::string Decode64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative count means the text was not valid base64.
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  // Counts the trailing '=' characters. For example, "YQ==" gives n = 3 and pad = 2, so one byte
  // remains.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  // Assumes n is at least pad, which holds for padded base64 that decoded successfully.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "type base64 [comment]\n" -> (the first two words joined by a space, the decoded blob)
std::pair<std::string, std::string> ReadPub(const std::filesystem::path& p) {
  // Fields are read as whitespace-separated words, so a trailing comment is ignored.
  std::istringstream in(ReadFile(p));
  std::string type, b64;
  in >> type >> b64;
  // The first element is the form AuthorizedKey is expected to reproduce from the decoded blob, as
  // checked below.
  return {type + " " + b64, Decode64(b64)};
}

// The clock captures now by value, so every reading returns the same second.
CertAuthority At(std::int64_t now) {
  return CertAuthority([now] { return now; });
}

// Turns a Status into "ok" or its error message, so each case can compare the exact refusal text.
std::string Reason(const util::Status& s) { return s ? "ok" : s.error().message(); }

// Certificates made by OpenSSH's own ssh-keygen, one CA of each key type and signature
// algorithm: the wire format and the signatures as deployments produce them. An RSA CA's SHA-1
// signature ("ssh-rsa") is refused however well it verifies.
TEST(CertAuthorityTest, AcceptsCertificatesSignedBySshKeygenForEveryCAType) {
  struct Case {
    std::vector<std::string> keygen;  // CA key generation options
    std::string sign_alg;             // -t when signing, for RSA CAs
    // Only the SHA-1 RSA case overrides this default.
    std::string want = "ok";
  };
  const std::vector<Case> cases = {
      {{"-t", "ed25519"}, ""},
      {{"-t", "rsa", "-b", "2048"}, "rsa-sha2-256"},
      {{"-t", "rsa", "-b", "2048"}, "rsa-sha2-512"},
      {{"-t", "rsa", "-b", "2048"}, "ssh-rsa", "ssh: certificate signature does not verify"},
      {{"-t", "ecdsa", "-b", "256"}, ""},
      {{"-t", "ecdsa", "-b", "384"}, ""},
      {{"-t", "ecdsa", "-b", "521"}, ""},
  };
  // The user key is made once and signed by each case's CA in turn.
  testing::TempDir dir;
  auto user = (dir.path() / "user").string();
  // "-N" with an empty string means no passphrase, and "-C" with an empty string means no comment.
  ASSERT_TRUE(util::Run("ssh-keygen", {"-q", "-t", "ecdsa", "-N", "", "-C", "", "-f", user}).status);
  int n = 0;
  for (const auto& c : cases) {
    // Labels each case, e.g. "rsa 2048 rsa-sha2-256". For ed25519 the middle part is empty.
    SCOPED_TRACE(c.keygen[1] + " " + (c.keygen.size() > 2 ? c.keygen[3] : "") + " " + c.sign_alg);
    // Each case writes its CA to a new file name: ca0, ca1 and so on.
    auto ca = (dir.path() / ("ca" + std::to_string(n++))).string();
    std::vector<std::string> gen = {"-q", "-N", "", "-C", "", "-f", ca};
    gen.insert(gen.end(), c.keygen.begin(), c.keygen.end());
    ASSERT_TRUE(util::Run("ssh-keygen", gen).status);
    // "-V always:forever" leaves the validity unbounded, so kNow falls inside it.
    std::vector<std::string> sign = {"-q", "-s", ca, "-I", "id", "-V", "always:forever"};
    // For RSA CAs "-t" picks the signature algorithm. The other key types use the default.
    if (!c.sign_alg.empty()) sign.insert(sign.end(), {"-t", c.sign_alg});
    sign.push_back(user + ".pub");
    auto signed_ = util::Run("ssh-keygen", sign);
    ASSERT_TRUE(signed_.status) << signed_.output;
    auto [ca_text, ca_blob] = ReadPub(ca + ".pub");
    auto [cert_text, cert_blob] = ReadPub(user + "-cert.pub");
    // Round trip: the blob rendered as an authorized key must match the file's first two words.
    EXPECT_EQ(AuthorizedKey(ca_blob), ca_text);

    auto auth = At(kNow);
    // The configured CA text is exactly type and base64, with no comment.
    auth.UpdateSSHConfig(ca_text);
    EXPECT_EQ(Reason(auth.authenticate(cert_blob, "10.0.0.1")), c.want);
    // authenticate reports only that the signature failed. VerifySignature on the parsed parts
    // gives the specific SHA-1 reason.
    if (c.want != "ok") {
      auto cert = ParseCertificate(cert_blob);
      ASSERT_TRUE(cert);
      EXPECT_EQ(Reason(VerifySignature(cert->signature_key, cert->signature, cert->signed_data)),
                "ssh-rsa (SHA-1) signatures are not accepted");
      continue;
    }

    // One byte of the signed part changed (inside the nonce): the signature no longer holds.
    auto cert = ParseCertificate(cert_blob);
    ASSERT_TRUE(cert);
    std::string flipped = cert_blob;
    // The offset skips the 4-byte length and the key type, then the nonce's 4-byte length, landing
    // on the nonce's second byte. For a 40-byte type name such as the ecdsa nistp256 certificate
    // type, that is byte 49.
    flipped[4 + cert->key_type.size() + 4 + 1] ^= 0x01;
    EXPECT_EQ(Reason(auth.authenticate(flipped, "10.0.0.1")),
              "ssh: certificate signature does not verify");
  }
}

// Each case fails exactly one check, so the message shows which check refused it.
TEST(CertAuthorityTest, RefusalsInTheirOrder) {
  Ed25519Key ca, other;
  const std::string ca_text = AuthorizedKey(ca.Blob());
  struct Case {
    std::string name;
    std::string blob;
    std::string want;
  };
  CertSpec host;
  // Type 2 marks a host certificate, which is refused here.
  host.type = 2;
  CertSpec future;
  // One second in the future is already refused.
  future.valid_after = kNow + 1;
  CertSpec now_valid;
  now_valid.valid_after = kNow;
  // The window includes its start and excludes its end, so this certificate is valid exactly at
  // kNow.
  now_valid.valid_before = kNow + 1;
  CertSpec at_expiry;
  // A valid_before equal to the current second counts as expired.
  at_expiry.valid_before = kNow;
  CertSpec negative_after;
  negative_after.valid_after = std::uint64_t{1} << 63;
  CertSpec huge_before;  // 2^63 reads as negative: long past
  huge_before.valid_before = std::uint64_t{1} << 63;
  CertSpec almost_forever;
  // One below the largest value is not taken as forever and is refused as expired.
  almost_forever.valid_before = ~std::uint64_t{0} - 1;
  CertSpec no_principals;
  CertSpec with_principals;
  // Principals are set but, per the expected result, authenticate does not check them.
  with_principals.principals = Str("alice") + Str("bob");

  // Everything except the signature is well formed, so only the signature check can catch this.
  std::string bad_sig = CertSpec{}.Build(ca);
  bad_sig[60] ^= 0x20;  // inside the certified key

  const std::vector<Case> cases = {
      {"plain key", ca.Blob(), "ssh: normal key pairs not accepted"},
      {"host certificate", host.Build(ca), "ssh: cert has type 2"},
      {"other CA", CertSpec{}.Build(other), "ssh: certificate signed by unrecognized authority"},
      {"not yet valid", future.Build(ca), "ssh: cert is not yet valid"},
      {"valid-after now", now_valid.Build(ca), "ok"},
      {"expired at the exact second", at_expiry.Build(ca), "ssh: cert has expired"},
      {"valid-after 2^63", negative_after.Build(ca), "ssh: cert is not yet valid"},
      {"valid-before 2^63", huge_before.Build(ca), "ssh: cert has expired"},
      {"valid-before 2^64-2", almost_forever.Build(ca), "ssh: cert has expired"},
      {"forever, no principals", no_principals.Build(ca), "ok"},
      {"principals are not consulted", with_principals.Build(ca), "ok"},
      {"bad signature", bad_sig, "ssh: certificate signature does not verify"},
  };
  // One CertAuthority serves all cases. authenticate is called repeatedly on it with the same
  // configuration.
  auto auth = At(kNow);
  auth.UpdateSSHConfig(ca_text);
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(auth.authenticate(c.blob, "10.0.0.1")), c.want) << c.name;
  }
}

// The classes an operator's dashboard counts refusals by, from the refusals authenticate
// really gives.
TEST(CertAuthorityTest, RefusalsFallIntoTheirCountedClass) {
  Ed25519Key ca, other;
  CertSpec host;
  host.type = 2;
  CertSpec expired;
  expired.valid_before = kNow;
  auto auth = At(kNow);
  auth.UpdateSSHConfig(AuthorizedKey(ca.Blob()));
  // Host type and expiry both fall under kInvalidCertificate. A blob that is not a certificate at
  // all, like "garbage", counts as a plain key.
  const struct {
    std::string blob;
    metrics::AuthRefusal want;
  } cases[] = {
      {ca.Blob(), metrics::kPlainKey},
      {CertSpec{}.Build(other), metrics::kUnknownAuthority},
      {host.Build(ca), metrics::kInvalidCertificate},
      {expired.Build(ca), metrics::kInvalidCertificate},
      {"garbage", metrics::kPlainKey},
  };
  for (const auto& c : cases) {
    const auto verdict = auth.authenticate(c.blob, "10.0.0.1");
    ASSERT_FALSE(verdict);
    EXPECT_EQ(RefusalClassOf(verdict.error().message()), c.want) << verdict.error().message();
  }
  // These messages are passed straight to RefusalClassOf to pin down the critical-option class for
  // both wordings.
  EXPECT_EQ(RefusalClassOf("ssh: remote address 10.0.0.1 is not allowed because of "
                           "source-address restriction"),
            metrics::kCriticalOption);
  EXPECT_EQ(RefusalClassOf("ssh: unsupported critical option \"force-command\" in certificate"),
            metrics::kCriticalOption);
}

TEST(CertAuthorityTest, CriticalOptions) {
  Ed25519Key ca;
  auto auth = At(kNow);
  auth.UpdateSSHConfig(AuthorizedKey(ca.Blob()));
  struct Case {
    std::string options;
    std::string ip;
    std::string want;
  };
  // Wraps a comma-separated address list as the source-address option's SSH string value.
  auto source = [](std::string_view list) { return Option("source-address", Str(list)); };
  std::vector<Case> cases = {
      {"", "10.0.0.1", "ok"},
      {source("10.0.0.0/8"), "10.1.2.3", "ok"},
      {source("192.168.0.0/16,10.1.2.3"), "10.1.2.3", "ok"},
      {source("10.1.2.3/32"), "10.1.2.4",
       "ssh: remote address 10.1.2.4 is not allowed because of source-address restriction"},
      {source("10.0.0.0/9"), "10.200.0.1",
       "ssh: remote address 10.200.0.1 is not allowed because of source-address restriction"},
      {source("2001:db8::/32"), "2001:db8::5", "ok"},
      {source("10.0.0.0/8"), "::ffff:10.0.0.7", "ok"},
      {source("10.0.0.0/33"), "10.0.0.1",
       "ssh: error parsing source-address restriction \"10.0.0.0/33\""},
      {source("example.com"), "10.0.0.1",
       "ssh: error parsing source-address restriction \"example.com\""},
      {source("0.0.0.0/0"), "10.0.0.1", "ok"},
      {source("::/0"), "2001:db8::1", "ok"},
      {source("10.0.0.1/32,2001:db8::/128"), "2001:db8::", "ok"},
      {Option("source-address", std::string("\x00\x00", 2)), "10.0.0.1",
       "ssh: malformed source-address critical option"},
      {Option("force-command", Str("/bin/true")), "10.0.0.1",
       "ssh: unsupported critical option \"force-command\" in certificate"},
      {Option("verify-required", ""), "10.0.0.1",
       "ssh: unsupported critical option \"verify-required\" in certificate"},
      {source("10.0.0.0/8") + Option("force-command", Str("id")), "10.0.0.1",
       "ssh: unsupported critical option \"force-command\" in certificate"},
      {std::string("\x00\x00\x00\x09short", 9), "10.0.0.1", "ssh: malformed certificate options"},
  };
  // Read strictly: each of these was once taken for a wider rule than it says (a "-0" or a
  // hidden "/0" for every address). One bad entry refuses the certificate, even beside a good one.
  const std::vector<std::string> malformed = {
      "127.0.0.1/-0",        "127.0.0.1/+8",   std::string("10.9.9.9\0/0", 11),
      std::string("10.0.0.1\0", 9), "10.0.0.0/08", "10.0.0.0/00",
      "10.0.0.0/ 8",         "10.0.0.0/8 ",    "10.0.0.0/",
      "10.0.0.0/0x8",        "10.0.0.0/33",    "10.0.0.0/4294967304",
      "2001:db8::/129",      "::/0128",        "",
      ",",                   "10.0.0.1,",      ",10.0.0.1",
      "10.0.0.1,,10.0.0.2",  "10.0.0.1, 10.0.0.2", "010.0.0.1",
      "10.0.0.1/32,10.0.0.0/-1"};
  // Each malformed entry must be refused with a message quoting it as passed through
  // util::EscapeOutside.
  for (const std::string& bad : malformed) {
    const std::string escaped = util::EscapeOutside(bad);
    cases.push_back({source(bad), "10.0.0.1",
                     "ssh: error parsing source-address restriction \"" + escaped + "\""});
  }
  for (const auto& c : cases) {
    CertSpec spec;
    spec.critical_options = c.options;
    // Every case carries the same extension, so only the critical options differ between them.
    spec.extensions = Option("permit-pty", "");
    EXPECT_EQ(Reason(auth.authenticate(spec.Build(ca), c.ip)), c.want) << c.want;
  }
}

TEST(CertAuthorityTest, MalformedCertificatesAreRefusedWithAReason) {
  Ed25519Key ca;
  auto auth = At(kNow);
  auth.UpdateSSHConfig(AuthorizedKey(ca.Blob()));
  const std::string good = CertSpec{}.Build(ca);
  // Every proper prefix is a truncation somewhere; none may read past the end.
  for (std::size_t len = 0; len < good.size(); ++len) {
    // Starts at length 0. Every prefix, including the empty one, must be refused.
    auto s = auth.authenticate(good.substr(0, len), "10.0.0.1");
    ASSERT_FALSE(s) << len;
  }
  struct Case {
    std::string name, blob, want;
  };
  std::string long_len = good;
  // With the length's top byte set to 0x7f, the length is at least 0x7f000000, about 2 GB, far
  // past the blob's end.
  long_len[72] = '\x7f';  // the certified key's length, now far past the end
  CertSpec unknown;
  // A certificate type name the parser does not know; the refusal message quotes it in full.
  unknown.key_type = "ssh-foo-cert-v01@openssh.com";
  const std::vector<Case> cases = {
      {"length past the end", long_len, "ssh: malformed certificate (truncated public key)"},
      {"trailing bytes", good + "x", "ssh: malformed certificate (bytes after the signature)"},
      {"unknown type", unknown.Build(ca),
       "ssh: malformed certificate (unknown certificate type \"ssh-foo-cert-v01@openssh.com\")"},
      {"empty", "", "ssh: normal key pairs not accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(auth.authenticate(c.blob, "10.0.0.1")), c.want) << c.name;
  }
}

// Any one byte changed anywhere in a certificate either breaks its reading or its signature:
// no such certificate is admitted, and none is read past its end (ASan watches that).
TEST(CertAuthorityTest, NoCertificateWithAChangedByteIsAdmitted) {
  Ed25519Key ca;
  auto auth = At(kNow);
  auth.UpdateSSHConfig(AuthorizedKey(ca.Blob()));
  CertSpec spec;
  spec.critical_options = Option("source-address", Str("10.0.0.0/8"));
  const std::string good = spec.Build(ca);
  // The untouched certificate is accepted, so each later refusal is caused by the changed byte.
  ASSERT_TRUE(auth.authenticate(good, "10.0.0.1"));
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so the same masks are used on every run.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // The mask is in 1..255 and never 0, so the byte always changes.
    bad[at] = static_cast<char>(bad[at] ^ (1 + next() % 255));
    EXPECT_FALSE(auth.authenticate(bad, "10.0.0.1")) << "byte " << at;
  }
}

TEST(CertAuthorityTest, CAKeyMustMatchExactlyAndMismatchLogsBothForms) {
  testing::LogCapture capture;
  Ed25519Key ca;
  const std::string exact = AuthorizedKey(ca.Blob());
  const std::string cert = CertSpec{}.Build(ca);
  struct Case {
    std::string configured;
    bool ok;
  };
  // Only the exact text matches. A comment, a trailing newline, a leading space or an empty
  // configuration is each refused.
  const std::vector<Case> cases = {
      {exact, true},
      {exact + " ops@example", false},
      {exact + "\n", false},
      {" " + exact, false},
      {"", false},
  };
  // With no key configured, a certificate whose signature-key field is empty too is refused at
  // the CA step, not later by its signature.
  {
    auto auth = At(kNow);
    auth.UpdateSSHConfig("");
    CertSpec spec;
    // Builds the signed part with an empty signature-key field, then appends the CA's signature
    // over it.
    const std::string data = spec.Signed("");
    EXPECT_EQ(Reason(auth.authenticate(data + Str(ca.Sign(data)), "10.0.0.1")),
              "ssh: certificate signed by unrecognized authority");
    EXPECT_FALSE(auth.validateCAPublicKey(""));
  }
  // A huge offered key is shown cut, with its length; a newline in the configured one escaped.
  {
    auto auth = At(kNow);
    auth.UpdateSSHConfig(exact + "\n");
    // A 150000-byte key body, used to check that the logged form is cut short.
    const std::string huge = Str("ssh-ed25519") + Str(std::string(150000, 'k'));
    EXPECT_FALSE(auth.validateCAPublicKey(huge));
  }
  for (const auto& c : cases) {
    auto auth = At(kNow);
    auth.UpdateSSHConfig(c.configured);
    EXPECT_EQ(bool(auth.authenticate(cert, "10.0.0.1")), c.ok) << c.configured;
  }
  const std::string log = capture.Text();
  // The mismatch line shows the configured text first, comment included, and then the offered key.
  EXPECT_NE(log.find("CA public key mismatch, expected:" + exact + " ops@example, got:" + exact),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CA public key mismatch, expected:, got:" + exact), std::string::npos);
  // The two lines empty on both sides come from the no-key block: its authenticate call and its
  // validateCAPublicKey("") call.
  EXPECT_EQ(testing::LogCapture::Count(log, "CA public key mismatch, expected:, got:\n"), 2) << log;
  const std::string huge_text = AuthorizedKey(Str("ssh-ed25519") + Str(std::string(150000, 'k')));
  // The configured newline is logged as the two characters backslash and n. The offered key is cut
  // to 256 characters, followed by its full length in bytes.
  EXPECT_NE(log.find("CA public key mismatch, expected:" + exact + "\\n, got:" +
                     huge_text.substr(0, 256) + "...(" + std::to_string(huge_text.size()) +
                     " bytes)\n"),
            std::string::npos);
  // Checks every captured log line, so no message can grow to the size of the 150000-byte key.
  for (const auto& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(log);
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
  }
}

TEST(CertAuthorityTest, ReplacedCAKeyRefusesTheOldOne) {
  Ed25519Key old_ca, new_ca;
  auto auth = At(kNow);
  // The second UpdateSSHConfig replaces the first key rather than adding to it.
  auth.UpdateSSHConfig(AuthorizedKey(old_ca.Blob()));
  EXPECT_TRUE(auth.authenticate(CertSpec{}.Build(old_ca), "10.0.0.1"));
  auth.UpdateSSHConfig(AuthorizedKey(new_ca.Blob()));
  EXPECT_EQ(Reason(auth.authenticate(CertSpec{}.Build(old_ca), "10.0.0.1")),
            "ssh: certificate signed by unrecognized authority");
  EXPECT_TRUE(auth.authenticate(CertSpec{}.Build(new_ca), "10.0.0.1"));
}

TEST(VerifySignatureTest, RefusesMismatchedAlgorithmsAndKeys) {
  Ed25519Key ca;
  const std::string data = "signed bytes";
  const std::string sig = ca.Sign(data);
  EXPECT_TRUE(VerifySignature(ca.Blob(), sig, data));
  struct Case {
    std::string name, key, sig;
  };
  // The signature starts with a 4-byte length and the 11-byte "ssh-ed25519", so substr(15) keeps
  // the signature bytes under a different algorithm name.
  std::string rsa_named = Str("rsa-sha2-256") + sig.substr(4 + 11);
  const std::vector<Case> cases = {
      {"other data", ca.Blob(), ca.Sign("other")},
      {"signature type of another key", ca.Blob(), rsa_named},
      {"short key", Str("ssh-ed25519") + Str("abc"), sig},
      {"unknown key type", Str("ssh-dss") + Str("abc"), sig},
      {"trailing signature bytes", ca.Blob(), sig + "x"},
      {"empty", "", ""},
      {"rsa key with a negative modulus", Str("ssh-rsa") + Str("\x01") + Str("\x80\x01"),
       Str("rsa-sha2-256") + Str("x")},
      {"ecdsa key of another curve", Str("ecdsa-sha2-nistp256") + Str("nistp384") + Str("\x04"),
       Str("ecdsa-sha2-nistp256") + Str(Str("\x01") + Str("\x01"))},
  };
  // Every case differs from the good pair in one respect, and each must be refused.
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifySignature(c.key, c.sig, data)) << c.name;
  }
}

}  // namespace
}  // namespace zorlin::sshd
