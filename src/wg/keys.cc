#include "wg/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "util/message_format.h"

namespace zorlin::wg::conf {
namespace {

constexpr std::size_t kBase64Size = 44;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Key::IsZero() const noexcept {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

util::Result<Key> ParseKey(std::string_view base64) {
  // A key's text never goes into the error, not even in part: the private key is the secret
  // everything else rests on, and errors end up in logs. Its length and what is wrong say
  // enough to find the mistake.
  const std::size_t size = base64.size();
  // EVP_DecodeBlock ignores surrounding blanks and does not report padding, so the length and
  // the padding are checked here to keep the text form one-to-one with the key.
  if (size != kBase64Size || base64[kBase64Size - 1] != '=' || base64[kBase64Size - 2] == '=') {
    std::string_view trimmed = base64;
    while (!trimmed.empty() && IsBlank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && IsBlank(trimmed.back())) trimmed.remove_suffix(1);
    // The usual slip: a key read from a file with its line feed still on.
    const std::string_view blanks = trimmed.size() != size && !trimmed.empty()
                                        ? ", white space before or after the key"
                                        : "";
    return util::Errorf("invalid wireguard key: want base64 of %d bytes (%d characters), got %d "
                        "characters%s",
                        Key::kSize, kBase64Size, size, blanks);
  }
  for (std::size_t i = 0; i + 1 < kBase64Size; ++i) {
    const char c = base64[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) {
      return util::Errorf("invalid wireguard key of %d characters: not base64 (character %d)",
                          size, i + 1);
    }
  }
  unsigned char out[33];
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(size));
  // 44 characters always decode to 33 bytes, the last one a padding artefact.
  if (n != 33) return util::Errorf("invalid wireguard key of %d characters: not base64", size);
  Key::Bytes bytes;
  std::copy(out, out + Key::kSize, bytes.begin());
  // Non-canonical texts (stray bits in the last character) would alias another key.
  if (KeyText(Key(bytes)) != base64) {
    return util::Errorf("invalid wireguard key of %d characters: not canonical base64 (stray bits "
                        "in the last character)",
                        size);
  }
  return Key(bytes);
}

util::Result<Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != 2 * Key::kSize) {
    return util::Errorf("invalid wireguard key: want %d hex digits, got %d", 2 * Key::kSize,
                        hex.size());
  }
  Key::Bytes bytes;
  for (std::size_t i = 0; i < Key::kSize; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return util::Fail("invalid wireguard key: not hex");
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Key(bytes);
}

std::string KeyText(const Key& key) {
  unsigned char out[kBase64Size + 1];
  const int n = EVP_EncodeBlock(out, key.bytes().data(), static_cast<int>(Key::kSize));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string KeyHex(const Key& key) {
  return util::Hex(
      std::string_view(reinterpret_cast<const char*>(key.bytes().data()), Key::kSize));
}

util::Result<Key> PublicKeyOf(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, private_key.bytes().data(), Key::kSize));
  if (!pkey) return util::Fail("derive wireguard public key: X25519 key not accepted");
  Key::Bytes pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return util::Fail("derive wireguard public key: X25519 failed");
  }
  return Key(pub);
}

util::Result<Key> GeneratePrivateKey() {
  Key::Bytes bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return util::Fail("generate wireguard private key: no randomness");
  }
  bytes[0] &= 248;
  bytes[31] = static_cast<std::uint8_t>((bytes[31] & 127) | 64);
  return Key(bytes);
}

}  // namespace zorlin::wg::conf
