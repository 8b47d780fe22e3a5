#pragma once

// The Noise_IKpsk2 handshake: building and opening initiation and response messages, and the
// transport keys both sides derive. MACs and cookies are the caller's (cookie.h); which peer a
// message belongs to is the device's.

#include <cstdint>
#include <optional>

#include "wg/crypto.h"
#include "wg/messages.h"

namespace zorlin::wg {

// This side's long-term key with what follows from it.
struct Identity {
  Key private_key{};
  Key public_key{};

  bool Set(const Key& private_key);
  void Clear();
};

// One peer's half-finished handshake. Holds secrets: Clear() wipes them.
struct Handshake {
  enum class State { kEmpty, kInitiationSent, kInitiationConsumed };
  State state = State::kEmpty;
  Key hash{};
  Key chaining_key{};
  Key ephemeral_private{};
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;

  void Clear();
};

// The peer-fixed inputs: its public key, the preshared key, and the precomputed static-static DH.
struct PeerKeys {
  Key remote_static{};
  Key preshared{};
  Key static_static{};  // DH(our private, their public); zero when the DH failed

  bool Compute(const Identity& self, const Key& remote_static, const Key& preshared);
  void Clear();
};

// Transport keys of a finished handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;

  void Clear();
};

// A TAI64N label from wall-clock nanoseconds since the Unix epoch.
Timestamp MakeTimestamp(std::int64_t unix_nanos);

// Initiator: fills msg (MACs left zero) and moves hs to kInitiationSent.
bool CreateInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs,
                      std::uint32_t local_index, const Timestamp& now, Initiation& msg);

// Responder, first step: decrypts who sent the initiation. The result carries the handshake
// state to hand to ConsumeInitiation once the sender is known to be a peer.
struct OpenedInitiation {
  Key remote_static{};
  Key hash{};
  Key chaining_key{};
  Key remote_ephemeral{};
  std::uint32_t sender = 0;

  void Clear();
};
std::optional<OpenedInitiation> OpenInitiationStatic(const Identity& self, const Initiation& msg);

// Responder, second step, with the peer's keys: decrypts the timestamp and, on success, leaves the
// handshake in kInitiationConsumed.
std::optional<Timestamp> ConsumeInitiation(const PeerKeys& peer, OpenedInitiation& opened,
                                           const Initiation& msg, Handshake& hs);

// Responder: answers a consumed initiation; the session keys come with it.
bool CreateResponse(const PeerKeys& peer, Handshake& hs, std::uint32_t local_index,
                    Response& msg, SessionKeys& keys);

// Initiator: takes the response to the initiation in hs.
bool ConsumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs,
                     const Response& msg, SessionKeys& keys);

}  // namespace zorlin::wg
