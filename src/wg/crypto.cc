/*
 * Implements the primitives over OpenSSL's EVP interfaces and libsodium. Algorithm handles are
 * fetched once per process, on first use. The per-packet AEAD reuses one cipher context per
 * thread; a KeyedCipher keys it for one message and leaves a zero key behind. Hashes reuse one
 * digest context per thread and chain their steps into a single ok flag, so no step runs after a
 * failure and the output is wiped. A thread-local switch lets tests make the hashes fail the way
 * an OpenSSL refusal does.
 */
#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>

namespace zorlin::wg {
namespace {

// Algorithms are fetched once: an implicit fetch on every packet costs a provider lookup.
struct Algorithms {
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // sodium_init returns 0, 1 when already initialised, or -1 on failure. XSeal and XOpen refuse to
  // run when it failed.
  bool sodium = sodium_init() >= 0;
};

const Algorithms& Algo() {
  // A function-local static, so the fetches run once, on first use, even when threads race.
  static const Algorithms algorithms;
  return algorithms;
}

// Deleters that let unique_ptr free each OpenSSL object with its own free function.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// One context per thread, reused: the data path must not allocate per packet. Its cipher is
// set once; each packet sets only key and nonce, since naming the cipher again makes OpenSSL
// free the provider's context and make a new one.
EVP_CIPHER_CTX* CipherCtx() {
  // The lambda runs once per thread. If setting the cipher fails, the thread keeps a null context
  // for its whole life, and every seal and open on it fails.
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx = [] {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
    if (c && EVP_CipherInit_ex2(c.get(), Algo().chacha, nullptr, nullptr, 1, nullptr) != 1) {
      c.reset();
    }
    return c;
  }();
  return ctx.get();
}

// The thread's context, keyed for one message; when it goes, the key in the context is
// overwritten with zeros. The context lives as long as its thread, the keypair only until it
// expires or is cleared, and its key must not outlive it there. (Poly1305's one-time key is
// wiped by OpenSSL itself when a message is finished.)
class KeyedCipher {
public:
  // Every KeyedCipher on a thread borrows the same context, so only one can be live at a time on
  // each thread.
  KeyedCipher() : ctx_(CipherCtx()) {}
  ~KeyedCipher() {
    static constexpr std::array<std::uint8_t, kKeySize> kNoKey{};
    static constexpr std::array<std::uint8_t, 12> kNoNonce{};
    // Passing -1 keeps the direction; the key and nonce in the provider's context are replaced by
    // zeros.
    if (ctx_ != nullptr) {
      (void)EVP_CipherInit_ex2(ctx_, nullptr, kNoKey.data(), kNoNonce.data(), -1, nullptr);
    }
  }
  // Copies are deleted so the wipe happens once, when the single owner goes.
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;

  EVP_CIPHER_CTX* get() const { return ctx_; }

private:
  EVP_CIPHER_CTX* const ctx_;
};

EVP_MD_CTX* MdCtx() {
  // A per-thread digest context. Hash sets the algorithm again on every use, so no state carries
  // over between calls.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// Narrows a size to the int that OpenSSL's update calls take.
int Len(std::size_t n) { return static_cast<int>(n); }

// A per-thread switch, so a test that turns it on does not break hashes on other threads.
thread_local bool hashes_fail = false;

// Bytes 0 to 3 stay zero and bytes 4 to 11 hold the counter, low byte first. For example, counter
// 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01.
std::array<std::uint8_t, 12> CounterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Imports a raw 32-byte X25519 key; the result is null when OpenSSL refuses it.
std::unique_ptr<EVP_PKEY, PkeyFree> X25519Key(const Key& k, bool is_private) {
  return std::unique_ptr<EVP_PKEY, PkeyFree>(
      is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size())
                 : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}

}  // namespace

void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool Equal(Bytes a, Bytes b) {
  // The lengths are compared openly; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) {
  // ORs every byte together with no early exit, so the time taken does not depend on where a
  // nonzero byte lies.
  std::uint8_t acc = 0;
  for (auto b : a) acc |= b;
  return acc == 0;
}

bool RandomBytes(MutableBytes out) { return RAND_bytes(out.data(), Len(out.size())) == 1; }

bool GeneratePrivate(Key& out) {
  if (!RandomBytes(out)) return false;
  // X25519 clamping: clears the low three bits of the first byte, then clears the top bit and sets
  // bit 6 of the last byte.
  out[0] &= 248;
  out[31] = static_cast<std::uint8_t>((out[31] & 127) | 64);
  return true;
}

bool PublicOf(const Key& private_key, Key& out) {
  auto pkey = X25519Key(private_key, true);
  std::size_t len = out.size();
  // The length check rejects a provider that writes fewer than 32 bytes.
  return pkey && EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) == 1 &&
         len == out.size();
}

bool Dh(const Key& private_key, const Key& public_key, Key& out) {
  auto priv = X25519Key(private_key, true);
  auto pub = X25519Key(public_key, false);
  if (!priv || !pub) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  std::size_t len = out.size();
  // OpenSSL itself refuses an all-zero shared secret; the check below keeps that promise
  // whatever the provider does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // A failed derivation leaves no partial secret in out.
    Wipe(out);
    return false;
  }
  return !IsZero(out);
}

void FailHashesForTesting(bool on) { hashes_fail = on; }

bool Hash(std::initializer_list<Bytes> parts, Key& out) {
  EVP_MD_CTX* ctx = MdCtx();
  // Init runs again on every call, which resets the shared per-thread context. Once ok is false,
  // no later step runs and out is wiped.
  bool ok = !hashes_fail && ctx != nullptr && EVP_DigestInit_ex2(ctx, Algo().blake2s, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  // Final writes out only after every part has been read, which is why out may also be one of the
  // parts.
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  if (!ok) Wipe(out);
  return ok;
}

bool KeyedMac(Bytes key, Bytes data, MutableBytes out) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Algo().blake2s_mac));
  std::size_t size = out.size();
  // The size parameter makes BLAKE2s produce out.size() bytes instead of 32, and a final length
  // that differs counts as failure.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  const bool ok = !hashes_fail && ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) Wipe(out.data(), out.size());
  return ok;
}

bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Key& out) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Algo().hmac));
  // A writable array, because the parameter constructor takes char*; a length of 0 makes OpenSSL
  // measure the string itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  bool ok = !hashes_fail && ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) Wipe(out);
  return ok;
}

bool Kdf(const Key& chaining_key, Bytes input, std::span<Key* const> outs) {
  Key prk;
  // Extract step: the pseudorandom key is HMAC(chaining_key, input).
  bool ok = Hmac(chaining_key, {input}, prk);
  Key previous;
  // Expand step: output 1 is HMAC(prk, 0x01) and output i is HMAC(prk, output i-1 || i), so three
  // outputs use counter bytes 1, 2 and 3. previous is read as a part before Hmac overwrites it as
  // the output.
  for (std::size_t i = 0; ok && i < outs.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    if (i == 0) {
      ok = Hmac(prk, {Bytes(&counter, 1)}, previous);
    } else {
      ok = Hmac(prk, {previous, Bytes(&counter, 1)}, previous);
    }
    *outs[i] = previous;
  }
  // The intermediate secrets are wiped on every path.
  Wipe(prk);
  Wipe(previous);
  if (!ok) {
    // Outputs written before a failure are wiped too, so a caller never sees a partial set.
    for (Key* k : outs) Wipe(*k);
  }
  return ok;
}

bool SealWithNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plain,
                   Bytes aad, MutableBytes out) {
  // The 16-byte tag goes right after the ciphertext.
  if (out.size() < plain.size() + kTagSize) return false;
  // Keyed for this message only; its destructor zeroes the key in the thread's context on every
  // return below.
  const KeyedCipher cipher;
  EVP_CIPHER_CTX* ctx = cipher.get();
  int len = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  // Associated data goes in with a null output buffer, and empty inputs are skipped.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), Len(aad.size())) != 1)
    return false;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), Len(plain.size())) != 1)
    return false;
  // Final writes no bytes for this cipher; the tag is then fetched into the 16 bytes after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize,
                             out.data() + plain.size()) == 1;
}

bool OpenWithNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes sealed,
                   Bytes aad, MutableBytes out) {
  if (sealed.size() < kTagSize) return false;
  // For example, 48 sealed bytes give 32 bytes of plaintext, with the tag at bytes 32 to 47.
  const std::size_t n = sealed.size() - kTagSize;
  if (out.size() < n) return false;
  const KeyedCipher cipher;
  EVP_CIPHER_CTX* ctx = cipher.get();
  int len = 0;
  std::array<std::uint8_t, kTagSize> tag;
  // The tag is copied out before decryption, which may write into memory shared with sealed.
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) != 1) {
    return false;
  }
  // The expected tag must be set before Final, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), Len(aad.size())) != 1)
    return false;
  if (n != 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), Len(n)) != 1)
    return false;
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1) {
    // Nothing unauthenticated may reach the caller.
    Wipe(out.data(), n);
    return false;
  }
  return true;
}

bool Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out) {
  // Differs from SealWithNonce only in building the nonce from the counter; Open below mirrors it.
  const auto nonce = CounterNonce(counter);
  return SealWithNonce(key, nonce, plain, aad, out);
}

bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out) {
  const auto nonce = CounterNonce(counter);
  return OpenWithNonce(key, nonce, sealed, aad, out);
}

bool SealWithLeftoverKeyForTesting(std::span<const std::uint8_t, 12> nonce, Bytes plain,
                                   MutableBytes out) {
  // No KeyedCipher is used here, so the context is neither keyed nor wiped. The output shows
  // whatever key an earlier KeyedCipher left behind.
  EVP_CIPHER_CTX* ctx = CipherCtx();
  int len = 0;
  if (ctx == nullptr || out.size() < plain.size() + kTagSize ||
      EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), Len(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) != 1) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
}

bool XSeal(const Key& key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes plain,
           Bytes aad, MutableBytes out) {
  // libsodium's combined mode writes the ciphertext followed by its 16-byte tag into out. The
  // reported length is always plain.size() + 16, so it is not used, and the unused nsec argument
  // is passed as null.
  if (!Algo().sodium || out.size() < plain.size() + kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                    aad.data(), aad.size(), nullptr, nonce.data(),
                                                    key.data()) == 0;
}

bool XOpen(const Key& key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes sealed,
           Bytes aad, MutableBytes out) {
  // out must hold the plaintext, which is the sealed size less the tag; libsodium returns nonzero
  // when the tag does not verify.
  if (!Algo().sodium || sealed.size() < kTagSize || out.size() < sealed.size() - kTagSize)
    return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace zorlin::wg
