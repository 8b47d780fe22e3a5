// OpenSSH user certificates as a client offers them: the blob, its options, the address rule
// and the CA signature check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sshd/cert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sshd = zorlin::sshd;
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  (void)sshd::IsCertificateBlob(blob);
  (void)sshd::AuthorizedKey(blob);
  auto cert = sshd::ParseCertificate(blob);
  if (!cert) {
    (void)sshd::ParseOptions(blob);
    return 0;
  }
  (void)sshd::ParseOptions(cert->critical_options);
  (void)sshd::ParseOptions(cert->extensions);
  (void)sshd::CheckCriticalOptions(*cert, "192.0.2.7");
  (void)sshd::CheckCriticalOptions(*cert, "2001:db8::7");
  (void)sshd::VerifySignature(cert->signature_key, cert->signature, cert->signed_data);
  return 0;
}
