#pragma once

// Builds OpenSSH certificate blobs field by field and signs them with an Ed25519 CA made here,
// so that tests can reach edges ssh-keygen will not produce (validity at 2^63, odd critical
// options, truncated fields) while the signature still verifies.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorlin::testing {

inline void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
inline void PutU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
inline void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
inline std::string Str(std::string_view s) {
  std::string out;
  PutString(out, s);
  return out;
}

class Ed25519Key {
public:
  Ed25519Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  std::string Raw() const {
    std::string pk(32, '\0');
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
    return pk;
  }

  // The public key's wire blob.
  std::string Blob() const { return Str("ssh-ed25519") + Str(Raw()); }

  // An SSH signature blob over `data`.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return Str("ssh-ed25519") + Str(sig);
  }

private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The fields of one certificate; Build() lays them out and has `ca` sign them.
struct CertSpec {
  std::string key_type = "ssh-ed25519-cert-v01@openssh.com";
  std::string public_key = Str(std::string(32, 'k'));  // the certified key's fields
  std::uint64_t serial = 7;
  std::uint32_t type = 1;
  std::string key_id = "test";
  std::string principals;  // wire form
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = ~std::uint64_t{0};
  std::string critical_options;  // wire form
  std::string extensions;

  std::string Signed(const std::string& ca_blob) const {
    std::string out;
    PutString(out, key_type);
    PutString(out, "nonce-nonce-nonce-nonce-nonce-32");
    out += public_key;
    PutU64(out, serial);
    PutU32(out, type);
    PutString(out, key_id);
    PutString(out, principals);
    PutU64(out, valid_after);
    PutU64(out, valid_before);
    PutString(out, critical_options);
    PutString(out, extensions);
    PutString(out, "");
    PutString(out, ca_blob);
    return out;
  }

  std::string Build(const Ed25519Key& ca) const {
    std::string data = Signed(ca.Blob());
    return data + Str(ca.Sign(data));
  }
};

// One critical option or extension in wire form.
inline std::string Option(std::string_view name, std::string_view data) {
  return Str(name) + Str(data);
}

}  // namespace zorlin::testing
