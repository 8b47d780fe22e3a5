#include "sshd/auth.h"

#include <chrono>
#include <mutex>

#include "log/log.h"
#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::sshd {

namespace {

// Enough for an Ed25519 or ECDSA key in authorized-keys form; an RSA key is cut.
constexpr std::size_t kKeyShown = 256;

}  // namespace

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CertAuthority::UpdateSSHConfig(const std::string& ca_public_key) {
  std::unique_lock lock(mu_);
  ca_public_key_ = ca_public_key;
}

bool CertAuthority::validateCAPublicKey(std::string_view key_blob) const {
  std::shared_lock lock(mu_);
  std::string got = AuthorizedKey(key_blob);
  // Two empty keys are equal, yet neither names a CA: without a configured key (or without a
  // key in the certificate) nothing is trusted.
  if (!got.empty() && got == ca_public_key_) return true;
  // The offered key is the client's choice, a line of 200 KB per attempt if it likes: both are
  // shown up to a bound that keeps the common key types whole, with the full length beyond it.
  log::Info("CA public key mismatch, expected:%s, got:%s",
            util::Outside(ca_public_key_, kKeyShown), util::Outside(got, kKeyShown));
  return false;
}

util::Status CertAuthority::checkUserCert(const Certificate& cert) const {
  const std::int64_t now = now_();
  const auto after = static_cast<std::int64_t>(cert.valid_after);
  if (after < 0 || now < after) return util::Fail("ssh: cert is not yet valid");
  // Any other value of 2^63 or more reads as negative here, and so as long past.
  if (cert.valid_before != kForever && now >= static_cast<std::int64_t>(cert.valid_before)) {
    return util::Fail("ssh: cert has expired");
  }
  if (!VerifySignature(cert.signature_key, cert.signature, cert.signed_data)) {
    return util::Fail("ssh: certificate signature does not verify");
  }
  return {};
}

util::Status CertAuthority::authenticate(std::string_view key_blob,
                                         std::string_view remote_ip) const {
  if (!IsCertificateBlob(key_blob)) return util::Fail("ssh: normal key pairs not accepted");
  auto cert = ParseCertificate(key_blob);
  if (!cert) return util::Errorf("ssh: malformed certificate (%s)", cert.error());
  if (cert->type != kUserCert) return util::Errorf("ssh: cert has type %d", cert->type);
  if (!validateCAPublicKey(cert->signature_key)) {
    return util::Fail("ssh: certificate signed by unrecognized authority");
  }
  if (auto s = checkUserCert(*cert); !s) return s;
  // Only once the CA is known to have signed them do the options mean anything.
  return CheckCriticalOptions(*cert, remote_ip);
}

metrics::AuthRefusal RefusalClassOf(std::string_view refusal) {
  if (refusal.starts_with("ssh: normal key pairs")) return metrics::kPlainKey;
  if (refusal.find("unrecognized authority") != std::string_view::npos)
    return metrics::kUnknownAuthority;
  if (refusal.find("source-address") != std::string_view::npos ||
      refusal.find("critical option") != std::string_view::npos)
    return metrics::kCriticalOption;
  return metrics::kInvalidCertificate;
}

}  // namespace zorlin::sshd
