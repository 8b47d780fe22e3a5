#pragma once

// WireGuard keys: 32 bytes, written as standard base64 (44 characters) for people and as
// lower-case hex on the userspace control socket.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zorlin::wg::conf {

class Key {
public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  Key() = default;  // all zeros, which WireGuard reads as "no key"
  explicit Key(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }
  bool IsZero() const noexcept;
  bool operator==(const Key&) const = default;

private:
  Bytes bytes_{};
};

// Strict: the text must be base64 that decodes to exactly 32 bytes. The error says the text's
// length and what is wrong with it, never any of the text itself.
util::Result<Key> ParseKey(std::string_view base64);
util::Result<Key> ParseHexKey(std::string_view hex);

std::string KeyText(const Key& key);  // base64, 44 characters
std::string KeyHex(const Key& key);

// The public key of a private key: X25519 of the private key and the base point 9.
util::Result<Key> PublicKeyOf(const Key& private_key);

// A fresh random private key, clamped as X25519 wants it.
util::Result<Key> GeneratePrivateKey();

}  // namespace zorlin::wg::conf
