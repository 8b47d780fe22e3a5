/*
 * Parses OpenSSH certificate blobs and checks them. A bounded reader walks the SSH wire fields,
 * and ParseCertificate splits a blob into a Certificate holding copies of its fields plus the
 * bytes the CA signed. VerifySignature rebuilds the CA key through OpenSSL according to its key
 * type and checks the signature over those bytes. AuthorizedKey renders a key blob in
 * authorized-keys form for comparison with configured text. CheckCriticalOptions accepts only
 * source-address lists that contain the client's address.
 */
#include "sshd/cert.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "util/message_format.h"
#include "util/outside_text.h"

namespace zorlin::sshd {

namespace {

// Reads SSH wire fields (RFC 4251 section 5) from a byte string without ever reading past it.
class Wire {
public:
  explicit Wire(std::string_view data) : data_(data) {}

  // Reads a big-endian 32-bit value and consumes it; with fewer than 4 bytes left it returns
  // nullopt and consumes nothing. Bytes 00 00 01 00 give 256.
  std::optional<std::uint32_t> U32() {
    if (data_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return v;
  }

  // Same as U32 with 8 bytes; used for the serial and the validity bounds.
  std::optional<std::uint64_t> U64() {
    if (data_.size() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(8);
    return v;
  }

  // A uint32 length, then that many bytes. The length is checked against what remains, so an
  // oversized length fails rather than reading past the end; the length bytes stay consumed then.
  // The view points into the caller's bytes, which must outlive it.
  std::optional<std::string_view> String() {
    auto n = U32();
    if (!n || *n > data_.size()) return std::nullopt;
    std::string_view s = data_.substr(0, *n);
    data_.remove_prefix(*n);
    return s;
  }

  bool empty() const { return data_.empty(); }
  // Pointer to the next unread byte; ParseCertificate subtracts the blob start from it to measure
  // the signed part.
  const char* at() const { return data_.data(); }

private:
  std::string_view data_;
};

struct CertKind {
  std::string_view name;
  int key_fields;  // length-prefixed fields of the certified public key after the nonce
};

// Certificate types ParseCertificate accepts. key_fields lets it skip the certified key without
// interpreting it, for example 2 strings for RSA's e and n.
constexpr std::array<CertKind, 8> kCertKinds{{
    {"ssh-rsa-cert-v01@openssh.com", 2},
    {"ssh-dss-cert-v01@openssh.com", 4},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", 2},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", 2},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", 2},
    {"ssh-ed25519-cert-v01@openssh.com", 1},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", 3},
    {"sk-ssh-ed25519-cert-v01@openssh.com", 2},
}};

// Linear search by exact type name; nullptr for anything not in kCertKinds.
const CertKind* FindKind(std::string_view name) {
  for (const auto& k : kCertKinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string Base64(std::string_view bytes) {
  // Room for 4 characters per started 3-byte group, plus the NUL that EVP_EncodeBlock writes. For
  // example, 5 bytes need 9, of which the resize keeps 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Deleters so the OpenSSL objects below are freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An SSH mpint that must be positive: big-endian, at most one leading zero byte that is there
// only to keep the top bit clear.
std::optional<Bn> PositiveMpint(std::string_view v) {
  // An empty mpint means zero, which is not positive.
  if (v.empty()) return std::nullopt;
  // A set top bit would make the number negative.
  if (static_cast<unsigned char>(v[0]) & 0x80) return std::nullopt;
  // A leading zero is allowed only before a byte with its top bit set: 00 80 passes, while 00 and
  // 00 7F are refused as non-minimal.
  if (v[0] == 0 && (v.size() == 1 || !(static_cast<unsigned char>(v[1]) & 0x80))) {
    return std::nullopt;
  }
  Bn bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()),
                  nullptr));
  if (!bn) return std::nullopt;
  return bn;
}

// Turns the collected parameters into a public-key-only EVP_PKEY of algorithm type. Any failure
// along the way gives nullptr; params and ctx are freed on return either way.
Pkey FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return Pkey(key);
}

// One-shot digest and verify; md is nullptr for Ed25519. Any result other than 1, whether an error
// or a plain mismatch, refuses.
util::Status Verify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0) {
    return util::Fail("cannot set up the verification");
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  if (rc != 1) return util::Fail("signature mismatch");
  return {};
}

// key is positioned after the key type. It must hold exactly one 32-byte string and nothing more,
// and the signature must be exactly 64 bytes.
util::Status VerifyEd25519(Wire& key, std::string_view sig_type, std::string_view sig,
                           std::string_view data) {
  auto pk = key.String();
  if (!pk || !key.empty() || pk->size() != 32) return util::Fail("malformed ssh-ed25519 key");
  if (sig_type != "ssh-ed25519") return util::Fail("signature type does not match the key");
  if (sig.size() != 64) return util::Fail("malformed ssh-ed25519 signature");
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(pk->data()),
                                        pk->size()));
  if (!pkey) return util::Fail("malformed ssh-ed25519 key");
  return Verify(pkey.get(), nullptr, sig, data);
}

util::Status VerifyRSA(Wire& key, std::string_view sig_type, std::string_view sig,
                       std::string_view data) {
  // ssh-rsa keys carry e before n.
  auto e = key.String();
  auto n = key.String();
  if (!e || !n || !key.empty()) return util::Fail("malformed ssh-rsa key");
  // The hash follows the signature's type, not the key's, since one RSA key may sign with SHA-256
  // or SHA-512.
  const EVP_MD* md = nullptr;
  if (sig_type == "rsa-sha2-256") {
    md = EVP_sha256();
  } else if (sig_type == "rsa-sha2-512") {
    md = EVP_sha512();
  } else if (sig_type == "ssh-rsa") {
    // SHA-1, whose collisions can be bought: such a signature no longer proves that the CA
    // meant this certificate.
    return util::Fail("ssh-rsa (SHA-1) signatures are not accepted");
  } else {
    return util::Fail("signature type does not match the key");
  }
  // Both must be minimal positive mpints before they reach OpenSSL.
  auto be = PositiveMpint(*e);
  auto bn = PositiveMpint(*n);
  if (!be || !bn) return util::Fail("malformed ssh-rsa key");
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn->get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be->get())) {
    return util::Fail("out of memory");
  }
  Pkey pkey = FromData("RSA", bld.get());
  if (!pkey) return util::Fail("malformed ssh-rsa key");
  return Verify(pkey.get(), md, sig, data);
}

// key_type picks the curve. The key's own curve id and the signature's type must both agree with
// it, so mixing curves is refused.
util::Status VerifyECDSA(std::string_view key_type, Wire& key, std::string_view sig_type,
                         std::string_view sig, std::string_view data) {
  struct Curve {
    std::string_view key_type, id, group;
    const EVP_MD* (*md)();
  };
  static const std::array<Curve, 3> curves{{
      {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", EVP_sha256},
      {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", EVP_sha384},
      {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", EVP_sha512},
  }};
  const Curve* curve = nullptr;
  for (const auto& c : curves) {
    if (c.key_type == key_type) curve = &c;
  }
  auto id = key.String();
  auto point = key.String();
  if (curve == nullptr || !id || !point || !key.empty() || *id != curve->id) {
    return util::Fail("malformed ECDSA key");
  }
  if (sig_type != key_type) return util::Fail("signature type does not match the key");
  // The SSH signature holds r and s as two mpints, while OpenSSL verifies DER, so they are rebuilt
  // into an ECDSA_SIG and encoded.
  Wire s(sig);
  auto r_bytes = s.String();
  auto s_bytes = s.String();
  if (!r_bytes || !s_bytes || !s.empty()) return util::Fail("malformed ECDSA signature");
  auto r = PositiveMpint(*r_bytes);
  auto ss = PositiveMpint(*s_bytes);
  if (!r || !ss) return util::Fail("malformed ECDSA signature");
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> esig(ECDSA_SIG_new());
  // On success ECDSA_SIG_set0 takes r and s, so the unique_ptrs give them up next; on failure the
  // unique_ptrs still free them.
  if (!esig || ECDSA_SIG_set0(esig.get(), r->get(), ss->get()) != 1) {
    return util::Fail("out of memory");
  }
  (void)r->release();  // owned by esig now
  (void)ss->release();
  // i2d_ECDSA_SIG allocates der; it is copied into der_sig and released with OPENSSL_free.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(esig.get(), &der);
  if (der_len <= 0) return util::Fail("malformed ECDSA signature");
  std::string der_sig(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);

  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // A std::string copy, because the builder needs a NUL-terminated name, which a string_view does
  // not promise.
  std::string group(curve->group);
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                        point->size())) {
    return util::Fail("out of memory");
  }
  Pkey pkey = FromData("EC", bld.get());
  if (!pkey) return util::Fail("malformed ECDSA key");
  return Verify(pkey.get(), curve->md(), der_sig, data);
}

// An address in network byte order with a prefix length; bits is 32 or 128 for a bare address.
struct Net {
  int family = 0;
  std::array<unsigned char, 16> addr{};
  int bits = 0;
};

std::optional<Net> ParseAddress(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would hide what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Net n;
  std::string s(text);
  // IPv4 is tried first. IPv6 fills all 16 bytes, while IPv4 fills only the first 4 and leaves the
  // rest zero.
  if (inet_pton(AF_INET, s.c_str(), n.addr.data()) == 1) {
    n.family = AF_INET;
    n.bits = 32;
  } else if (inet_pton(AF_INET6, s.c_str(), n.addr.data()) == 1) {
    n.family = AF_INET6;
    n.bits = 128;
  } else {
    return std::nullopt;
  }
  return n;
}

// An address, optionally "/" and a prefix length written as plain decimal digits: no sign, no
// space, no leading zero, at most the family's length. Anything looser could widen the rule
// (a "-0" read as 0 admits every address).
std::optional<Net> ParseCIDR(std::string_view text) {
  // Without a slash, substr(0, npos) is the whole text, and the address comes back with a
  // full-length prefix.
  auto slash = text.find('/');
  auto n = ParseAddress(text.substr(0, slash));
  if (!n || slash == std::string_view::npos) return n;
  std::string_view bits = text.substr(slash + 1);
  // Three digits are enough for 128. "0" alone passes; "08" does not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int b = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    b = b * 10 + (c - '0');
  }
  // For example, /33 on IPv4 is refused, and /0 matches every address of the family.
  if (b > n->bits) return std::nullopt;
  n->bits = b;
  return n;
}

bool Contains(const Net& net, const Net& ip) {
  if (net.family != ip.family) return false;
  int full = net.bits / 8;
  if (std::memcmp(net.addr.data(), ip.addr.data(), static_cast<std::size_t>(full)) != 0) {
    return false;
  }
  int rest = net.bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.addr[full] & mask) == (ip.addr[full] & mask);
}

// data is the option's payload: one string holding a comma-separated list.
util::Status CheckSourceAddress(std::string_view data, std::string_view remote_ip) {
  Wire w(data);
  auto list = w.String();
  if (!list || !w.empty()) return util::Fail("ssh: malformed source-address critical option");
  // If remote_ip cannot be parsed, ip stays empty, no entry can match, and the login is refused.
  auto ip = ParseAddress(remote_ip);
  // An IPv4 client seen through an IPv6 socket.
  if (ip && ip->family == AF_INET6 && remote_ip.starts_with("::ffff:") &&
      remote_ip.find('.') != std::string_view::npos) {
    ip = ParseAddress(remote_ip.substr(7));
  }
  bool allowed = false;
  std::string_view rest = *list;
  // Every entry is parsed even after a match. One malformed entry, including an empty one from a
  // stray comma, refuses the login whatever the others say.
  while (true) {
    auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    auto net = ParseCIDR(entry);
    if (!net) {
      return util::Errorf("ssh: error parsing source-address restriction \"%s\"",
                          util::Outside(*list));
    }
    if (ip && Contains(*net, *ip)) allowed = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!allowed) {
    return util::Errorf("ssh: remote address %s is not allowed because of source-address restriction",
                        std::string(remote_ip));
  }
  return {};
}

}  // namespace

// Strict block decoding: the length must be a multiple of 4, and every 4 characters give room for
// 3 bytes before padding is removed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  // At most two trailing '=' are counted. "QQ==" decodes to 3 bytes, 2 of them padding, leaving 1.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Only the type name's suffix is checked here; ParseCertificate then requires a known type.
bool IsCertificateBlob(std::string_view blob) {
  Wire w(blob);
  auto type = w.String();
  return type && type->ends_with("-cert-v01@openssh.com");
}

// Walks the fields in certificate order: type, nonce, the type's public key fields, serial, type,
// key id, principals, validity, critical options, extensions, reserved, signature key and
// signature. The certified key is skipped, not kept.
util::Result<Certificate> ParseCertificate(std::string_view blob) {
  Wire w(blob);
  Certificate c;
  auto type = w.String();
  if (!type) return util::Fail("no key type");
  const CertKind* kind = FindKind(*type);
  if (kind == nullptr) {
    return util::Errorf("unknown certificate type \"%s\"", util::Outside(*type, 64));
  }
  c.key_type = std::string(*type);
  if (!w.String()) return util::Fail("truncated nonce");
  for (int i = 0; i < kind->key_fields; ++i) {
    if (!w.String()) return util::Fail("truncated public key");
  }
  auto serial = w.U64();
  auto cert_type = w.U32();
  if (!serial || !cert_type) return util::Fail("truncated serial or type");
  auto key_id = w.String();
  auto principals = w.String();
  if (!key_id || !principals) return util::Fail("truncated key id or principals");
  auto after = w.U64();
  auto before = w.U64();
  if (!after || !before) return util::Fail("truncated validity");
  auto critical = w.String();
  auto extensions = w.String();
  auto reserved = w.String();
  auto signature_key = w.String();
  if (!critical || !extensions || !reserved || !signature_key) {
    return util::Fail("truncated options or signature key");
  }
  // Everything before the signature string is what the CA signed, so the length is measured before
  // the signature is read.
  const std::size_t signed_len = static_cast<std::size_t>(w.at() - blob.data());
  auto signature = w.String();
  if (!signature) return util::Fail("truncated signature");
  // Trailing bytes are refused, so the blob has exactly one reading.
  if (!w.empty()) return util::Fail("bytes after the signature");
  // The fields are copied into strings, so the Certificate does not depend on blob staying alive.
  c.serial = *serial;
  c.type = *cert_type;
  c.key_id = std::string(*key_id);
  c.principals = std::string(*principals);
  c.valid_after = *after;
  c.valid_before = *before;
  c.critical_options = std::string(*critical);
  c.extensions = std::string(*extensions);
  c.signature_key = std::string(*signature_key);
  c.signature = std::string(*signature);
  c.signed_data = std::string(blob.substr(0, signed_len));
  return c;
}

// The type name, a space and the whole blob in base64, which is the form compared with the
// configured CA key. An unreadable or empty type gives an empty string.
std::string AuthorizedKey(std::string_view blob) {
  Wire w(blob);
  auto type = w.String();
  if (!type || type->empty()) return {};
  std::string out(*type);
  out += ' ';
  out += Base64(blob);
  return out;
}

// key_blob is the CA key in wire form; its type selects the verifier, which reads the rest of the
// key. The signature blob must be exactly a type string followed by a bytes string.
util::Status VerifySignature(std::string_view key_blob, std::string_view signature,
                             std::string_view data) {
  Wire key(key_blob);
  auto key_type = key.String();
  if (!key_type) return util::Fail("malformed key");
  Wire sig(signature);
  auto sig_type = sig.String();
  auto sig_bytes = sig.String();
  if (!sig_type || !sig_bytes || !sig.empty()) return util::Fail("malformed signature");
  if (*key_type == "ssh-ed25519") return VerifyEd25519(key, *sig_type, *sig_bytes, data);
  if (*key_type == "ssh-rsa") return VerifyRSA(key, *sig_type, *sig_bytes, data);
  // VerifyECDSA then accepts only the three NIST curves in its table.
  if (key_type->starts_with("ecdsa-sha2-")) {
    return VerifyECDSA(*key_type, key, *sig_type, *sig_bytes, data);
  }
  return util::Errorf("unsupported CA key type \"%s\"", util::Outside(*key_type, 64));
}

// Reads name and data string pairs until the input ends. Empty input gives an empty list, and a
// cut-off pair fails the whole list. Duplicates are kept, in order.
util::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(std::string_view wire) {
  std::vector<std::pair<std::string, std::string>> out;
  Wire w(wire);
  while (!w.empty()) {
    auto name = w.String();
    auto data = w.String();
    if (!name || !data) return util::Fail("ssh: malformed certificate options");
    out.emplace_back(std::string(*name), std::string(*data));
  }
  return out;
}

// Any critical option other than source-address refuses the certificate. Each source-address
// option present must allow remote_ip on its own.
util::Status CheckCriticalOptions(const Certificate& cert, std::string_view remote_ip) {
  auto options = ParseOptions(cert.critical_options);
  if (!options) return std::unexpected(options.error());
  for (const auto& [name, data] : *options) {
    if (name != "source-address") {
      return util::Errorf("ssh: unsupported critical option \"%s\" in certificate",
                          util::Outside(name, 64));
    }
    if (auto s = CheckSourceAddress(data, remote_ip); !s) return s;
  }
  return {};
}

}  // namespace zorlin::sshd
