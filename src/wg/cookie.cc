/*
 * Computes the MAC fields of handshake messages on both sides and limits the handshake rate per
 * source. MacKeys derives two keys from a public key by hashing a label with it. A CookieChecker
 * holds our own key's pair and a random secret that rotates every kCookieRefreshTime. A
 * CookieGenerator holds one peer's pair, the last mac1 it wrote and the last cookie it accepted. A
 * reply from CreateReply only opens for the generator whose last AddMacs wrote the mac1 it binds,
 * and ConsumeReply accepts it once. HandshakeRateLimiter keeps one token bucket per source prefix
 * and prunes idle buckets as time passes.
 */
#include "wg/cookie.h"

#include <optional>
#include <string_view>

namespace zorlin::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Views a label's characters as bytes for Hash, without copying them.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// The address bytes, then the port in network order. For example, port 51820 (0xCA6C) appends 0xCA
// and then 0x6C. Cookies and rate-limit keys are built from this string.
std::string Endpoint::Bytes() const {
  std::string out(reinterpret_cast<const char*>(address.data()), AddressSize());
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

std::optional<MacKeys> MacKeys::For(const Key& pub) {
  MacKeys k;
  // Both keys must hash or neither is kept. The mac1 key is the hash of "mac1----" with the public
  // key, and the cookie key is the hash of "cookie--" with it.
  if (!Hash({Text(kLabelMac1), pub}, k.mac1) || !Hash({Text(kLabelCookie), pub}, k.cookie)) {
    return std::nullopt;
  }
  return k;
}

void CookieChecker::SetPublicKey(const Key& our_public) {
  public_key_ = our_public;
  // A failed derivation leaves keys_ empty, and Keys() tries again on its next use.
  keys_ = MacKeys::For(our_public);
}

const MacKeys* CookieChecker::Keys() const {
  // Keys is const for CheckMac1's sake, which is why the cache is mutable.
  if (!keys_) keys_ = MacKeys::For(public_key_);
  return keys_ ? &*keys_ : nullptr;
}

bool CookieChecker::CheckMac1(Bytes msg, std::size_t off) const {
  // The message must hold mac1 and mac2 after off, 32 bytes in all; mac1 covers every byte before
  // it.
  if (msg.size() < off + 2 * kMacSize) return false;
  const MacKeys* keys = Keys();
  Mac mac;
  return keys != nullptr && KeyedMac(keys->mac1, msg.first(off), mac) &&
         Equal(mac, msg.subspan(off, kMacSize));
}

bool CookieChecker::CookieFor(const Endpoint& source, Instant now, Mac& out) {
  // The secret is made on first use and replaced once it is 120 seconds old, so cookies handed out
  // earlier stop matching. A failed random draw leaves have_secret_ false, so the next call tries
  // again.
  if (!have_secret_ || now - secret_born_ >= kCookieRefreshTime) {
    have_secret_ = RandomBytes(secret_);
    secret_born_ = now;
    if (!have_secret_) return false;
  }
  // The cookie is the keyed MAC of the source's address and port under the secret, so it differs
  // per source and per rotation.
  const std::string src = source.Bytes();
  return KeyedMac(secret_, Bytes(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()),
                  out);
}

bool CookieChecker::CheckMac2(Bytes msg, std::size_t off, const Endpoint& source, Instant now) {
  // mac2 sits right after mac1, so the MAC over msg.first(off) covers mac1 as well.
  if (msg.size() < off + kMacSize) return false;
  Mac cookie, mac;
  return CookieFor(source, now, cookie) && KeyedMac(cookie, msg.first(off), mac) &&
         Equal(mac, msg.subspan(off, kMacSize));
}

bool CookieChecker::CreateReply(Bytes msg, std::size_t mac1_offset, std::uint32_t receiver,
                                const Endpoint& source, Instant now, CookieReply& out) {
  const MacKeys* keys = Keys();
  // The reply binds the message's mac1, which must lie within msg.
  if (keys == nullptr || msg.size() < mac1_offset + kMacSize) return false;
  Mac cookie;
  if (!CookieFor(source, now, cookie)) return false;
  out.receiver = receiver;
  // A fresh random nonce is drawn for each reply. The message's mac1 is the associated data, so
  // only the sender of that message can open the reply.
  if (!RandomBytes(out.nonce)) return false;
  return XSeal(keys->cookie, out.nonce, cookie, msg.subspan(mac1_offset, kMacSize),
               out.encrypted_cookie);
}

void CookieGenerator::SetPeerPublicKey(const Key& peer_public) {
  public_key_ = peer_public;
  keys_ = MacKeys::For(peer_public);
  // A cookie or mac1 made under the old key is of no use with the new one.
  have_cookie_ = have_last_mac1_ = false;
}

const MacKeys* CookieGenerator::Keys() {
  if (!keys_) keys_ = MacKeys::For(public_key_);
  return keys_ ? &*keys_ : nullptr;
}

bool CookieGenerator::AddMacs(MutableBytes msg, std::size_t off, Instant now) {
  const MacKeys* keys = Keys();
  // last_mac1_ is kept for ConsumeReply. Any failure forgets it, so a reply is never matched
  // against a mac1 that was not sent.
  if (keys == nullptr || !KeyedMac(keys->mac1, msg.first(off), last_mac1_)) {
    have_last_mac1_ = false;
    return false;
  }
  std::copy(last_mac1_.begin(), last_mac1_.end(), msg.begin() + static_cast<std::ptrdiff_t>(off));
  have_last_mac1_ = true;
  // mac2 stays zero when there is no cookie or the cookie is 115 seconds old or more.
  Mac mac2{};
  // A cookie older than the responder's secret rotation can no longer be right.
  if (have_cookie_ && now - cookie_born_ < kCookieRefreshTime - std::chrono::seconds(5) &&
      !KeyedMac(cookie_, msg.first(off + kMacSize), mac2)) {
    return false;
  }
  // mac1 was copied into msg first because mac2 is computed over it.
  std::copy(mac2.begin(), mac2.end(), msg.begin() + static_cast<std::ptrdiff_t>(off + kMacSize));
  return true;
}

bool CookieGenerator::ConsumeReply(const CookieReply& reply, Instant now) {
  const MacKeys* keys = Keys();
  if (keys == nullptr || !have_last_mac1_) return false;
  Mac cookie;
  // The cookie decrypts only with the mac1 we last sent as associated data.
  if (!XOpen(keys->cookie, reply.nonce, reply.encrypted_cookie, last_mac1_, cookie)) return false;
  cookie_ = cookie;
  cookie_born_ = now;
  have_cookie_ = true;
  // Each mac1 earns one cookie.
  have_last_mac1_ = false;
  return true;
}

bool HandshakeRateLimiter::Allow(const Endpoint& source, Instant now) {
  // Credit is counted in nanoseconds. At 20 messages per second, one message costs 50,000,000 ns
  // and a full bucket holds 250,000,000 ns, which is five messages.
  constexpr std::int64_t kCost = 1000000000 / kPerSecond;
  constexpr std::int64_t kMax = kCost * kBurst;
  Collect(now);
  std::string key = source.Bytes();
  key.resize(source.family == AF_INET ? 4 : 8);  // port dropped; IPv6 by /64
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A new source is refused outright once 65,536 sources are tracked.
    if (buckets_.size() >= kMaxSources) return false;
    // A new source pays for this message out of a full bucket, leaving four more in its burst.
    buckets_.emplace(std::move(key), Bucket{kMax - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  // Each elapsed nanosecond adds one nanosecond of credit, up to the cap, and a clock that went
  // backwards adds nothing. Once the burst is spent, a source gets one message every 50 ms.
  b.tokens = std::min(kMax, b.tokens + std::max<std::int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void HandshakeRateLimiter::Collect(Instant now) {
  // Pruning runs at most once a second.
  if (now - last_collect_ < std::chrono::seconds(1)) return;
  last_collect_ = now;
  // A bucket idle for over a second has earned at least 1,000,000,000 ns and so is full. Dropping
  // it loses nothing, because a later message creates a new bucket that starts just as a full one
  // would.
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
}

}  // namespace zorlin::wg
