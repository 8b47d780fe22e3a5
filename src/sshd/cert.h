#pragma once

// OpenSSH certificates as the example SSH service checks them: the wire form read field by
// field, the bytes the certificate authority signed, the CA's signature verified with OpenSSL,
// and the certificate's critical options. Everything here works on the raw key blobs a client
// sends, so that none of it trusts a parser it cannot see.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zorlin::sshd {

inline constexpr std::uint32_t kUserCert = 1;
inline constexpr std::uint32_t kHostCert = 2;
// valid-before with every bit set: the certificate never expires.
inline constexpr std::uint64_t kForever = ~std::uint64_t{0};

struct Certificate {
  std::string key_type;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  std::uint64_t serial = 0;
  std::uint32_t type = 0;
  std::string key_id;
  std::string principals;  // still in wire form; not consulted
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  std::string critical_options;  // wire form: (name, data) pairs
  std::string extensions;        // wire form; never read
  std::string signature_key;     // the CA's public key blob
  std::string signature;         // the CA's signature blob
  // Every field from the key type name up to and including the signature key: what the CA
  // signed.
  std::string signed_data;
};

// Standard padded Base64; none for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// Whether a key blob's type name is one of OpenSSH's certificate types.
bool IsCertificateBlob(std::string_view blob);

// Reads a certificate blob. Fails on an unknown certificate type, a length past the end, or
// bytes left over after the signature.
util::Result<Certificate> ParseCertificate(std::string_view blob);

// The blob's type name and the Base64 of the blob, joined by one space: the authorized-keys form
// without a comment or line end. Empty when the blob has no readable type name.
std::string AuthorizedKey(std::string_view blob);

// Verifies `signature` (an SSH signature blob) over `data` with the public key `key_blob`. Key
// types ssh-ed25519, ssh-rsa (with rsa-sha2-256 or rsa-sha2-512 signatures; never SHA-1's
// "ssh-rsa") and ecdsa-sha2-nistp256/384/521. The error says why, for tests; callers report
// their own text.
util::Status VerifySignature(std::string_view key_blob, std::string_view signature,
                             std::string_view data);

// The (name, data) pairs of a critical-options or extensions field.
util::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(std::string_view wire);

// Refuses a certificate whose critical options the service cannot honour: "source-address" must
// list `remote_ip` (an IPv4 or IPv6 address without port), and every one of its entries must be
// an address with an optional prefix length in plain decimal within the family's length; any
// other critical option refuses the certificate, as the certificate rules require of a server
// that does not understand it.
util::Status CheckCriticalOptions(const Certificate& cert, std::string_view remote_ip);

}  // namespace zorlin::sshd
