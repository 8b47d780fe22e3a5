#pragma once

// The web service's certificate and private key, from PEM text. The key is the first PEM block
// whose label ends in "PRIVATE KEY", whatever the label says about its kind: its body is read as
// PKCS #1, then PKCS #8, then SEC 1, and it must belong to the first certificate.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zorlin::web {

inline constexpr std::string_view kCertFile = "/opt/zorlin/web/cert.pem";
inline constexpr std::string_view kKeyFile = "/opt/zorlin/web/key.pem";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct KeyPair {
  // The leaf first, then any intermediates in file order.
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
};

util::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem);

// A deployment setting file's contents; files over 1 MiB are refused.
util::Result<std::string> ReadSettingFile(const std::filesystem::path& path);

}  // namespace zorlin::web
