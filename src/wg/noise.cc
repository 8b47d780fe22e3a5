#include "wg/noise.h"

#include <string_view>

namespace zorlin::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct InitialState {
  Key chaining_key{};
  Key hash{};
};

const InitialState& Initial() {
  static const InitialState state = [] {
    InitialState s;
    Hash({Text(kConstruction)}, s.chaining_key);
    Hash({s.chaining_key, Text(kIdentifier)}, s.hash);
    return s;
  }();
  return state;
}

void MixHash(Key& hash, Bytes data) { Hash({hash, data}, hash); }

void Kdf1(Key& ck, Bytes input) {
  Key* outs[] = {&ck};
  Kdf(ck, input, outs);
}

void Kdf2(Key& ck, Bytes input, Key& k) {
  Key next;
  Key* outs[] = {&next, &k};
  Kdf(ck, input, outs);
  ck = next;
  Wipe(next);
}

// Mixes DH(priv, pub) into the chaining key and gives the next encryption key.
bool MixDh(Key& ck, const Key& priv, const Key& pub, Key& k) {
  Key shared;
  const bool ok = Dh(priv, pub, shared);
  if (ok) Kdf2(ck, shared, k);
  Wipe(shared);
  return ok;
}

void DeriveSession(const Key& ck, bool initiator, SessionKeys& keys) {
  Key first, second;
  Key* outs[] = {&first, &second};
  Kdf(ck, {}, outs);
  keys.send = initiator ? first : second;
  keys.receive = initiator ? second : first;
  keys.initiator = initiator;
  Wipe(first);
  Wipe(second);
}

}  // namespace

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
  hs.Clear();
  hs.chaining_key = Initial().chaining_key;
  hs.hash = Initial().hash;
  MixHash(hs.hash, peer.remote_static);

  Key ephemeral_public;
  if (!GeneratePrivate(hs.ephemeral_private) || !PublicOf(hs.ephemeral_private, ephemeral_public))
    return false;
  msg.sender = local_index;
  msg.ephemeral = ephemeral_public;
  Kdf1(hs.chaining_key, msg.ephemeral);
  MixHash(hs.hash, msg.ephemeral);

  Key k;
  bool ok = MixDh(hs.chaining_key, hs.ephemeral_private, peer.remote_static, k) &&
            Seal(k, 0, self.public_key, hs.hash, msg.encrypted_static);
  if (ok) {
    MixHash(hs.hash, msg.encrypted_static);
    Kdf2(hs.chaining_key, peer.static_static, k);
    ok = Seal(k, 0, now, hs.hash, msg.encrypted_timestamp);
  }
  Wipe(k);
  if (!ok) {
    hs.Clear();
    return false;
  }
  MixHash(hs.hash, msg.encrypted_timestamp);
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationSent;
  return true;
}

std::optional<OpenedInitiation> OpenInitiationStatic(const Identity& self, const Initiation& msg) {
  if (IsZero(self.private_key)) return std::nullopt;
  OpenedInitiation o;
  o.chaining_key = Initial().chaining_key;
  o.hash = Initial().hash;
  MixHash(o.hash, self.public_key);
  Kdf1(o.chaining_key, msg.ephemeral);
  MixHash(o.hash, msg.ephemeral);
  Key k;
  const bool ok = MixDh(o.chaining_key, self.private_key, msg.ephemeral, k) &&
                  wg::Open(k, 0, msg.encrypted_static, o.hash, o.remote_static);
  Wipe(k);
  if (!ok) {
    o.Clear();
    return std::nullopt;
  }
  MixHash(o.hash, msg.encrypted_static);
  o.remote_ephemeral = msg.ephemeral;
  o.sender = msg.sender;
  return o;
}

std::optional<Timestamp> ConsumeInitiation(const PeerKeys& peer, OpenedInitiation& o,
                                           const Initiation& msg, Handshake& hs) {
  if (IsZero(peer.static_static)) return std::nullopt;
  Key k;
  Timestamp t;
  Kdf2(o.chaining_key, peer.static_static, k);
  const bool ok = wg::Open(k, 0, msg.encrypted_timestamp, o.hash, t);
  Wipe(k);
  if (!ok) return std::nullopt;
  MixHash(o.hash, msg.encrypted_timestamp);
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
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Key ephemeral_public;
  if (!GeneratePrivate(hs.ephemeral_private) || !PublicOf(hs.ephemeral_private, ephemeral_public))
    return false;
  msg.sender = local_index;
  msg.receiver = hs.remote_index;
  msg.ephemeral = ephemeral_public;
  Kdf1(hs.chaining_key, msg.ephemeral);
  MixHash(hs.hash, msg.ephemeral);

  Key shared;
  bool ok = Dh(hs.ephemeral_private, hs.remote_ephemeral, shared);
  if (ok) Kdf1(hs.chaining_key, shared);
  ok = ok && Dh(hs.ephemeral_private, peer.remote_static, shared);
  if (ok) Kdf1(hs.chaining_key, shared);
  Wipe(shared);

  Key tau, k, next;
  if (ok) {
    Key* outs[] = {&next, &tau, &k};
    Kdf(hs.chaining_key, peer.preshared, outs);
    hs.chaining_key = next;
    MixHash(hs.hash, tau);
    ok = Seal(k, 0, {}, hs.hash, msg.encrypted_nothing);
  }
  Wipe(tau);
  Wipe(k);
  Wipe(next);
  if (!ok) {
    hs.Clear();
    return false;
  }
  MixHash(hs.hash, msg.encrypted_nothing);
  DeriveSession(hs.chaining_key, false, keys);
  keys.local_index = local_index;
  keys.remote_index = hs.remote_index;
  hs.Clear();
  return true;
}

bool ConsumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs,
                     const Response& msg, SessionKeys& keys) {
  if (hs.state != Handshake::State::kInitiationSent || msg.receiver != hs.local_index)
    return false;
  // Work on copies: a forged response must leave the pending handshake usable.
  Key ck = hs.chaining_key;
  Key h = hs.hash;
  Kdf1(ck, msg.ephemeral);
  MixHash(h, msg.ephemeral);
  Key shared;
  bool ok = Dh(hs.ephemeral_private, msg.ephemeral, shared);
  if (ok) Kdf1(ck, shared);
  ok = ok && Dh(self.private_key, msg.ephemeral, shared);
  if (ok) Kdf1(ck, shared);
  Wipe(shared);
  Key tau, k, next;
  if (ok) {
    Key* outs[] = {&next, &tau, &k};
    Kdf(ck, peer.preshared, outs);
    ck = next;
    MixHash(h, tau);
    std::array<std::uint8_t, 0> nothing{};
    ok = wg::Open(k, 0, msg.encrypted_nothing, h, nothing);
  }
  Wipe(tau);
  Wipe(k);
  Wipe(next);
  if (ok) {
    DeriveSession(ck, true, keys);
    keys.local_index = hs.local_index;
    keys.remote_index = msg.sender;
    hs.Clear();
  }
  Wipe(ck);
  Wipe(h);
  return ok;
}

}  // namespace zorlin::wg
