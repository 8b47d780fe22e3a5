#pragma once

// The four messages on the wire, little-endian, with their fixed sizes. Parse functions accept a
// datagram only when its length is exactly the message's (or, for data, at least the header and
// tag), so nothing later reads past what arrived.

#include <array>
#include <cstdint>
#include <optional>

#include "wg/crypto.h"

namespace zorlin::wg {

enum class MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kDataMinSize = kDataHeaderSize + kTagSize;
inline constexpr std::size_t kTimestampSize = 12;

using Timestamp = std::array<std::uint8_t, kTimestampSize>;  // TAI64N, big-endian

struct Initiation {
  std::uint32_t sender = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kKeySize + kTagSize> encrypted_static{};
  std::array<std::uint8_t, kTimestampSize + kTagSize> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kTagSize> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::array<std::uint8_t, kMacSize + kTagSize> encrypted_cookie{};
};

// Where mac1 and mac2 sit in the two handshake messages; each MAC covers everything before it.
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kInitiationMac2Offset = 132;
inline constexpr std::size_t kResponseMac1Offset = 60;
inline constexpr std::size_t kResponseMac2Offset = 76;

std::optional<MessageType> TypeOf(Bytes datagram);

std::optional<Initiation> ParseInitiation(Bytes datagram);
std::optional<Response> ParseResponse(Bytes datagram);
std::optional<CookieReply> ParseCookieReply(Bytes datagram);

void Serialize(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out);
void Serialize(const Response& m, std::span<std::uint8_t, kResponseSize> out);
void Serialize(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out);

struct DataHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};
std::optional<DataHeader> ParseDataHeader(Bytes datagram);
void WriteDataHeader(const DataHeader& h, std::span<std::uint8_t, kDataHeaderSize> out);

std::uint32_t LoadLe32(const std::uint8_t* p);
std::uint64_t LoadLe64(const std::uint8_t* p);
void StoreLe32(std::uint8_t* p, std::uint32_t v);
void StoreLe64(std::uint8_t* p, std::uint64_t v);

}  // namespace zorlin::wg
