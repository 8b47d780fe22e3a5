#pragma once

// Keys and self-signed certificates made in memory, as PEM text, for the web service's tests.

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace zorlin::web::testing {

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A key with its PEM forms. Cheap to copy; the key is shared.
struct TestKey {
  EVP_PKEY* key = nullptr;

  static TestKey RSA() { return TestKey{EVP_RSA_gen(2048)}; }
  static TestKey EC() { return TestKey{EVP_EC_gen("P-256")}; }

  // PKCS #8, "PRIVATE KEY".
  std::string PKCS8() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio);
  }
  // The key's own structure: PKCS #1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY".
  std::string Traditional() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio);
  }

  // A self-signed certificate for this key.
  std::string Certificate() const {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("connector"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    X509_free(x);
    return BioText(bio);
  }
};

// Swaps a PEM block's label, keeping its body.
inline std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

}  // namespace zorlin::web::testing
