/*
 * Maps inner addresses to peers using one binary trie per address length, whose nodes live in a
 * vector and link to each other by index. A node holding a peer marks the end of a prefix, and a
 * lookup keeps the deepest such node it passes. Beside the tries, owned_ lists each peer's
 * prefixes, and each owning node's slot is its position in that list. Own and Disown keep the two
 * in step, so RemovePeer and ForEach touch only that peer's entries.
 */
#include "wg/allowed_ips.h"

#include <algorithm>
#include <tuple>

namespace zorlin::wg {
namespace {

// Reads bit i, counting from the most significant bit of byte 0; for example, i = 9 reads byte 1
// shifted right by 6.
int BitAt(std::span<const std::uint8_t> a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// A length of 4 picks the IPv4 trie and 16 picks the IPv6 one; any other length gives null, which
// Insert and Remove turn into false and Lookup turns into no peer.
AllowedIps::Trie* AllowedIps::TrieFor(std::size_t size) {
  return size == 4 ? &v4_ : size == 16 ? &v6_ : nullptr;
}

const AllowedIps::Trie* AllowedIps::TrieFor(std::size_t size) const {
  return size == 4 ? &v4_ : size == 16 ? &v6_ : nullptr;
}

void AllowedIps::Own(Trie& t, std::int32_t node, Peer* peer, std::span<const std::uint8_t> address,
                     int cidr) {
  // Only the first cidr bits are copied, so the recorded prefix has its host bits clear whatever
  // the caller passed.
  Owned o{node, static_cast<std::uint8_t>(address.size()), static_cast<std::uint8_t>(cidr), {}};
  for (int i = 0; i < cidr; ++i)
    if (BitAt(address, i)) o.address[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  auto& record = owned_[peer];
  t.nodes[node].peer = peer;
  // The slot is the index the record entry gets just below, taken before push_back grows the
  // record.
  t.nodes[node].slot = static_cast<std::uint32_t>(record.size());
  record.push_back(o);
  ++t.owned;
}

void AllowedIps::Disown(Trie& t, std::int32_t node) {
  Node& n = t.nodes[node];
  const auto it = owned_.find(n.peer);
  auto& record = it->second;
  // The last entry takes the freed slot, and its node learns where it went.
  record[n.slot] = record.back();
  record.pop_back();
  // When the removed entry was the last one, nothing moved and no slot needs fixing.
  if (n.slot < record.size()) {
    const Owned& moved = record[n.slot];
    TrieFor(moved.size)->nodes[moved.node].slot = n.slot;
  }
  // An emptied record is erased, so owned_ holds only peers that own at least one prefix.
  if (record.empty()) owned_.erase(it);
  n.peer = nullptr;
  --t.owned;
}

// Nodes are never unlinked one by one; an emptied table gives its memory back whole.
void AllowedIps::ReleaseIfEmpty(Trie& t) {
  // A trie that is only its root is left alone, since it is already as small as a fresh one.
  if (t.owned == 0 && t.nodes.size() > 1) t = Trie{};
}

bool AllowedIps::Insert(std::span<const std::uint8_t> address, int cidr, Peer* peer) {
  Trie* t = TrieFor(address.size());
  // cidr runs from 0, which is the root and matches every address, up to 32 or 128.
  if (!t || cidr < 0 || cidr > static_cast<int>(address.size() * 8) || !peer) return false;
  std::int32_t n = 0;
  for (int i = 0; i < cidr; ++i) {
    const int b = BitAt(address, i);
    if (t->nodes[n].child[b] < 0) {
      t->nodes[n].child[b] = static_cast<std::int32_t>(t->nodes.size());
      t->nodes.emplace_back();
    }
    n = t->nodes[n].child[b];
  }
  // The prefix is already this peer's, so nothing changes and the record gets no duplicate.
  if (t->nodes[n].peer == peer) return true;
  // Another peer's prefix moves here: it leaves that peer's record before joining this one.
  if (t->nodes[n].peer) Disown(*t, n);
  Own(*t, n, peer, address, cidr);
  return true;
}

bool AllowedIps::Remove(std::span<const std::uint8_t> address, int cidr, Peer* peer) {
  Trie* t = TrieFor(address.size());
  if (!t || cidr < 0 || cidr > static_cast<int>(address.size() * 8) || !peer) return false;
  std::int32_t n = 0;
  // The walk stops at the first missing child, so a prefix that was never inserted gives n < 0 and
  // creates no nodes.
  for (int i = 0; i < cidr && n >= 0; ++i) n = t->nodes[n].child[BitAt(address, i)];
  if (n < 0 || t->nodes[n].peer != peer) return false;
  Disown(*t, n);
  ReleaseIfEmpty(*t);
  return true;
}

void AllowedIps::RemovePeer(Peer* peer) {
  const auto it = owned_.find(peer);
  if (it == owned_.end()) return;
  // The whole record goes at once, so no slots need fixing; only the nodes' peers and the owned
  // counts are cleared.
  for (const Owned& o : it->second) {
    Trie& t = *TrieFor(o.size);
    t.nodes[o.node].peer = nullptr;
    --t.owned;
  }
  owned_.erase(it);
  // Both tries are checked because one peer's prefixes may span both families.
  ReleaseIfEmpty(v4_);
  ReleaseIfEmpty(v6_);
}

bool AllowedIps::Apply(Peer* peer, std::span<const Change> changes) {
  bool ok = true;
  for (const Change& c : changes) {
    // size is capped at the array's 16 bytes; a size other than 4 or 16 makes Insert refuse and
    // Remove do nothing.
    const auto address = std::span(c.address).first(std::min<std::size_t>(c.size, 16));
    switch (c.kind) {
      case Change::Kind::kReplace:
        RemovePeer(peer);
        break;
      case Change::Kind::kAdd:
        // Insert runs before ok is tested, so an earlier refusal never skips a later add.
        ok = Insert(address, c.cidr, peer) && ok;
        break;
      case Change::Kind::kRemove:
        // A prefix the peer does not have is nothing to undo.
        Remove(address, c.cidr, peer);
        break;
    }
  }
  return ok;
}

Peer* AllowedIps::Lookup(std::span<const std::uint8_t> address) const {
  const Trie* t = TrieFor(address.size());
  if (!t) return nullptr;
  const int bits = static_cast<int>(address.size() * 8);
  std::int32_t n = 0;
  Peer* best = t->nodes[0].peer;
  for (int i = 0; i < bits; ++i) {
    n = t->nodes[n].child[BitAt(address, i)];
    if (n < 0) break;
    if (t->nodes[n].peer) best = t->nodes[n].peer;
  }
  return best;
}

void AllowedIps::Clear() {
  v4_ = Trie{};
  v6_ = Trie{};
  owned_.clear();
}

void AllowedIps::ForEach(const Peer* peer, const std::function<void(const Entry&)>& fn) const {
  const auto it = owned_.find(peer);
  if (!peer || it == owned_.end()) return;
  // Host bits are clear, so address order with the shorter prefix first is the trie's own
  // order.
  std::vector<Owned> sorted = it->second;
  // A copy is sorted because the record's order is what the nodes' slot values point at.
  std::sort(sorted.begin(), sorted.end(), [](const Owned& x, const Owned& y) {
    return std::tie(x.size, x.address, x.cidr) < std::tie(y.size, y.address, y.cidr);
  });
  for (const Owned& o : sorted) fn(Entry{std::vector<std::uint8_t>(o.address.begin(), o.address.begin() + o.size), o.cidr});
}

}  // namespace zorlin::wg
