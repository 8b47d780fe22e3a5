/*
 * Runs both sides of the Noise handshake named in kConstruction, using the Hash, Kdf, Dh, Seal and
 * Open primitives. An initiator calls CreateInitiation, which leaves its Handshake in
 * kInitiationSent, and later ConsumeResponse, which yields SessionKeys. A responder calls
 * OpenInitiationStatic to learn the sender's static key. With that peer's PeerKeys it then calls
 * ConsumeInitiation, which stores kInitiationConsumed, and then CreateResponse, which derives its
 * keys. Every step threads a chaining key and a running hash the two sides must compute
 * identically, and on failure wipes intermediate secrets and clears what it built.
 */
#include "wg/noise.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace zorlin::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Views the characters as bytes, without any terminator.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct InitialState {
  Key chaining_key{};
  Key hash{};
};

// The state every handshake starts from, computed once; null while the hash fails (and then
// tried again next time).
const InitialState* Initial() {
  // The acquire load pairs with the acq_rel exchange below, so a reader that sees the pointer also
  // sees the filled keys.
  static std::atomic<const InitialState*> cached{nullptr};
  if (const InitialState* s = cached.load(std::memory_order_acquire)) return s;
  auto fresh = std::make_unique<InitialState>();
  // The hash of the construction becomes the chaining key, and the hash of that key with the
  // identifier becomes the starting hash.
  if (!Hash({Text(kConstruction)}, fresh->chaining_key) ||
      !Hash({fresh->chaining_key, Text(kIdentifier)}, fresh->hash)) {
    return nullptr;
  }
  const InitialState* expected = nullptr;
  // Kept for the life of the process, as a static would be.
  if (cached.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return expected;
}

// Every step below fails when a hash does; the callers then clear what they built.
[[nodiscard]] bool MixHash(Key& hash, Bytes data) { return Hash({hash, data}, hash); }

// Replaces the chaining key with the KDF's single output.
[[nodiscard]] bool Kdf1(Key& ck, Bytes input) {
  Key* outs[] = {&ck};
  return Kdf(ck, input, outs);
}

// The new chaining key goes to a temporary, so on failure ck keeps its old value.
[[nodiscard]] bool Kdf2(Key& ck, Bytes input, Key& k) {
  Key next;
  Key* outs[] = {&next, &k};
  const bool ok = Kdf(ck, input, outs);
  if (ok) ck = next;
  Wipe(next);
  return ok;
}

// Mixes DH(priv, pub) into the chaining key and gives the next encryption key.
[[nodiscard]] bool MixDh(Key& ck, const Key& priv, const Key& pub, Key& k) {
  Key shared;
  const bool ok = Dh(priv, pub, shared) && Kdf2(ck, shared, k);
  Wipe(shared);
  return ok;
}

// Uses two KDF outputs over empty input. The initiator sends with the first and the responder with
// the second, so each side's send key is the other's receive key.
[[nodiscard]] bool DeriveSession(const Key& ck, bool initiator, SessionKeys& keys) {
  Key first, second;
  Key* outs[] = {&first, &second};
  const bool ok = Kdf(ck, {}, outs);
  if (ok) {
    keys.send = initiator ? first : second;
    keys.receive = initiator ? second : first;
    keys.initiator = initiator;
  }
  Wipe(first);
  Wipe(second);
  return ok;
}

}  // namespace

// A zero key is rejected, and any failure clears the previous identity, so after false both keys
// are zero.
bool Identity::Set(const Key& key) {
  Key pub;
  if (IsZero(key) || !PublicOf(key, pub)) {
    Clear();
    return false;
  }
  private_key = key;
  public_key = pub;
  return true;
}

void Identity::Clear() {
  Wipe(private_key);
  public_key = {};
}

void Handshake::Clear() {
  Wipe(hash);
  Wipe(chaining_key);
  Wipe(ephemeral_private);
  Wipe(remote_ephemeral);
  local_index = remote_index = 0;
  state = State::kEmpty;
}

bool PeerKeys::Compute(const Identity& self, const Key& remote, const Key& psk) {
  remote_static = remote;
  preshared = psk;
  // A zero static_static marks the peer as unusable, and CreateInitiation and ConsumeInitiation
  // test for it before doing anything.
  if (IsZero(self.private_key) || !Dh(self.private_key, remote, static_static)) {
    Wipe(static_static);
    return false;
  }
  return true;
}

void PeerKeys::Clear() {
  Wipe(preshared);
  Wipe(static_static);
}

void SessionKeys::Clear() {
  Wipe(send);
  Wipe(receive);
}

void OpenedInitiation::Clear() {
  Wipe(hash);
  Wipe(chaining_key);
}

// Seconds, added to a fixed offset, go big-endian into bytes 0..7, and nanoseconds into bytes
// 8..11. For example, unix_nanos 1'500'000'000 gives offset+1 seconds and 500000000 nanoseconds.
Timestamp MakeTimestamp(std::int64_t unix_nanos) {
  const std::uint64_t seconds = 0x400000000000000aULL + static_cast<std::uint64_t>(unix_nanos / 1000000000);
  const auto nanos = static_cast<std::uint32_t>(unix_nanos % 1000000000);
  Timestamp t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool CreateInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs,
                      std::uint32_t local_index, const Timestamp& now, Initiation& msg) {
  if (IsZero(peer.static_static)) return false;
  const InitialState* initial = Initial();
  if (initial == nullptr) return false;
  // Clearing first wipes whatever a previous attempt left in hs.
  hs.Clear();
  hs.chaining_key = initial->chaining_key;
  hs.hash = initial->hash;

  Key ephemeral_public;
  Key k;
  msg.sender = local_index;
  // These mixes must run in the same order as OpenInitiationStatic and ConsumeInitiation on the
  // other side. Otherwise the hashes used as associated data differ and Open fails there.
  bool ok = MixHash(hs.hash, peer.remote_static) && GeneratePrivate(hs.ephemeral_private) &&
            PublicOf(hs.ephemeral_private, ephemeral_public);
  if (ok) {
    msg.ephemeral = ephemeral_public;
    ok = Kdf1(hs.chaining_key, msg.ephemeral) && MixHash(hs.hash, msg.ephemeral) &&
         MixDh(hs.chaining_key, hs.ephemeral_private, peer.remote_static, k) &&
         Seal(k, 0, self.public_key, hs.hash, msg.encrypted_static) &&
         MixHash(hs.hash, msg.encrypted_static) && Kdf2(hs.chaining_key, peer.static_static, k) &&
         Seal(k, 0, now, hs.hash, msg.encrypted_timestamp) &&
         MixHash(hs.hash, msg.encrypted_timestamp);
  }
  Wipe(k);
  if (!ok) {
    hs.Clear();
    return false;
  }
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationSent;
  return true;
}

// Uses only the local identity. The caller looks up the peer by o.remote_static before calling
// ConsumeInitiation with the same o and msg.
std::optional<OpenedInitiation> OpenInitiationStatic(const Identity& self, const Initiation& msg) {
  if (IsZero(self.private_key)) return std::nullopt;
  const InitialState* initial = Initial();
  if (initial == nullptr) return std::nullopt;
  OpenedInitiation o;
  o.chaining_key = initial->chaining_key;
  o.hash = initial->hash;
  Key k;
  const bool ok = MixHash(o.hash, self.public_key) && Kdf1(o.chaining_key, msg.ephemeral) &&
                  MixHash(o.hash, msg.ephemeral) &&
                  MixDh(o.chaining_key, self.private_key, msg.ephemeral, k) &&
                  wg::Open(k, 0, msg.encrypted_static, o.hash, o.remote_static) &&
                  MixHash(o.hash, msg.encrypted_static);
  Wipe(k);
  if (!ok) {
    o.Clear();
    return std::nullopt;
  }
  o.remote_ephemeral = msg.ephemeral;
  o.sender = msg.sender;
  return o;
}

std::optional<Timestamp> ConsumeInitiation(const PeerKeys& peer, OpenedInitiation& o,
                                           const Initiation& msg, Handshake& hs) {
  // hs is cleared and filled only after the timestamp decrypts, so a failed message leaves any
  // existing handshake as it was.
  if (IsZero(peer.static_static)) return std::nullopt;
  Key k;
  Timestamp t;
  const bool ok = Kdf2(o.chaining_key, peer.static_static, k) &&
                  wg::Open(k, 0, msg.encrypted_timestamp, o.hash, t) &&
                  MixHash(o.hash, msg.encrypted_timestamp);
  Wipe(k);
  if (!ok) return std::nullopt;
  hs.Clear();
  hs.hash = o.hash;
  hs.chaining_key = o.chaining_key;
  hs.remote_ephemeral = o.remote_ephemeral;
  hs.remote_index = o.sender;
  hs.state = Handshake::State::kInitiationConsumed;
  return t;
}

bool CreateResponse(const PeerKeys& peer, Handshake& hs, std::uint32_t local_index,
                    Response& msg, SessionKeys& keys) {
  // Valid only directly after ConsumeInitiation.
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Key ephemeral_public;
  if (!GeneratePrivate(hs.ephemeral_private) || !PublicOf(hs.ephemeral_private, ephemeral_public))
    return false;
  msg.sender = local_index;
  msg.receiver = hs.remote_index;
  msg.ephemeral = ephemeral_public;
  bool ok = Kdf1(hs.chaining_key, msg.ephemeral) && MixHash(hs.hash, msg.ephemeral);

  Key shared;
  // Ephemeral-ephemeral, then ephemeral-static. ConsumeResponse mirrors this with the private and
  // public roles swapped.
  ok = ok && Dh(hs.ephemeral_private, hs.remote_ephemeral, shared) && Kdf1(hs.chaining_key, shared);
  ok = ok && Dh(hs.ephemeral_private, peer.remote_static, shared) && Kdf1(hs.chaining_key, shared);
  Wipe(shared);

  Key tau, k, next;
  if (ok) {
    Key* outs[] = {&next, &tau, &k};
    // The preshared key yields three outputs: the next chaining key, tau to mix into the hash, and
    // k to seal the empty payload.
    ok = Kdf(hs.chaining_key, peer.preshared, outs);
    if (ok) hs.chaining_key = next;
    ok = ok && MixHash(hs.hash, tau) && Seal(k, 0, {}, hs.hash, msg.encrypted_nothing) &&
         MixHash(hs.hash, msg.encrypted_nothing) && DeriveSession(hs.chaining_key, false, keys);
  }
  Wipe(tau);
  Wipe(k);
  Wipe(next);
  if (!ok) {
    keys.Clear();
    hs.Clear();
    return false;
  }
  keys.local_index = local_index;
  keys.remote_index = hs.remote_index;
  // After success the secrets live only in keys, and the handshake is wiped.
  hs.Clear();
  return true;
}

bool ConsumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs,
                     const Response& msg, SessionKeys& keys) {
  // The receiver index must name this initiation, so responses meant for another one are refused
  // before any Diffie-Hellman work.
  if (hs.state != Handshake::State::kInitiationSent || msg.receiver != hs.local_index)
    return false;
  // Work on copies: a forged response must leave the pending handshake usable.
  Key ck = hs.chaining_key;
  Key h = hs.hash;
  bool ok = Kdf1(ck, msg.ephemeral) && MixHash(h, msg.ephemeral);
  Key shared;
  ok = ok && Dh(hs.ephemeral_private, msg.ephemeral, shared) && Kdf1(ck, shared);
  ok = ok && Dh(self.private_key, msg.ephemeral, shared) && Kdf1(ck, shared);
  Wipe(shared);
  Key tau, k, next;
  if (ok) {
    Key* outs[] = {&next, &tau, &k};
    ok = Kdf(ck, peer.preshared, outs);
    if (ok) ck = next;
    std::array<std::uint8_t, 0> nothing{};
    // The plaintext is empty, so only the tag is checked.
    ok = ok && MixHash(h, tau) && wg::Open(k, 0, msg.encrypted_nothing, h, nothing);
  }
  Wipe(tau);
  Wipe(k);
  Wipe(next);
  // Derived only once the response is authentic: a forged one must not touch keys.
  if (ok) {
    SessionKeys derived;
    ok = DeriveSession(ck, true, derived);
    if (ok) {
      keys = derived;
      keys.local_index = hs.local_index;
      keys.remote_index = msg.sender;
      hs.Clear();
    }
    derived.Clear();
  }
  Wipe(ck);
  Wipe(h);
  return ok;
}

}  // namespace zorlin::wg
