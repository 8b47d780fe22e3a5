#pragma once

// The primitives the WireGuard protocol is built from, as the protocol uses them. Every one is a
// thin wrapper over OpenSSL 3 or libsodium; nothing here computes a primitive itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zorlin::wg {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Overwrites secrets so that they do not linger in freed or reused memory.
void Wipe(void* p, std::size_t n);
template <class T, std::size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}

// Constant time, for comparing MACs and keys.
bool Equal(Bytes a, Bytes b);
bool IsZero(Bytes a);

bool RandomBytes(MutableBytes out);

// X25519. Dh fails when the result is all zeros (a low-order public key).
bool GeneratePrivate(Key& out);
bool PublicOf(const Key& private_key, Key& out);
bool Dh(const Key& private_key, const Key& public_key, Key& out);

// The hashes below fail when OpenSSL refuses a step (no memory, an algorithm missing): they then
// return false and leave their output zeroed, never a digest that was not computed.

// BLAKE2s-256 of the concatenation of parts. out may be one of the parts.
[[nodiscard]] bool Hash(std::initializer_list<Bytes> parts, Key& out);
// Keyed BLAKE2s with out.size() bytes of output (1 to 32); the protocol's MAC uses 16.
[[nodiscard]] bool KeyedMac(Bytes key, Bytes data, MutableBytes out);
// HMAC over BLAKE2s-256.
[[nodiscard]] bool Hmac(Bytes key, std::initializer_list<Bytes> parts, Key& out);
// The protocol's KDF_n: HKDF's extract and expand steps over HMAC-BLAKE2s, with n outputs; on
// failure every output is zeroed.
[[nodiscard]] bool Kdf(const Key& chaining_key, Bytes input, std::span<Key* const> outs);

// For tests: while on, the calling thread's hashes above fail as an OpenSSL refusal makes them.
void FailHashesForTesting(bool on);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce.
bool SealWithNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes plain, Bytes aad,
                   MutableBytes out);
bool OpenWithNonce(const Key& key, std::span<const std::uint8_t, 12> nonce, Bytes sealed,
                   Bytes aad, MutableBytes out);
// The same with the protocol's nonce: 32 zero bits then the 64-bit counter
// little-endian. out must hold plain.size() + kTagSize; in place (out.data() == plain.data()) works.
bool Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, MutableBytes out);
// out must hold sealed.size() - kTagSize. False when the tag does not verify.
bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, MutableBytes out);

// For tests: seals with whatever key the calling thread's cached cipher context still holds,
// setting only the nonce. Nothing else may use it.
bool SealWithLeftoverKeyForTesting(std::span<const std::uint8_t, 12> nonce, Bytes plain,
                                   MutableBytes out);

// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies.
bool XSeal(const Key& key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes plain,
           Bytes aad, MutableBytes out);
bool XOpen(const Key& key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes sealed,
           Bytes aad, MutableBytes out);

}  // namespace zorlin::wg
