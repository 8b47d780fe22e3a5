#include "wg/allowed_ips.h"

namespace zorlin::wg {
namespace {

int BitAt(std::span<const std::uint8_t> a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

AllowedIps::Trie* AllowedIps::TrieFor(std::size_t size) {
  return size == 4 ? &v4_ : size == 16 ? &v6_ : nullptr;
}

const AllowedIps::Trie* AllowedIps::TrieFor(std::size_t size) const {
  return size == 4 ? &v4_ : size == 16 ? &v6_ : nullptr;
}

bool AllowedIps::Insert(std::span<const std::uint8_t> address, int cidr, Peer* peer) {
  Trie* t = TrieFor(address.size());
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
  t->nodes[n].peer = peer;
  return true;
}

bool AllowedIps::Remove(std::span<const std::uint8_t> address, int cidr, Peer* peer) {
  Trie* t = TrieFor(address.size());
  if (!t || cidr < 0 || cidr > static_cast<int>(address.size() * 8)) return false;
  std::int32_t n = 0;
  for (int i = 0; i < cidr && n >= 0; ++i) n = t->nodes[n].child[BitAt(address, i)];
  if (n < 0 || t->nodes[n].peer != peer) return false;
  t->nodes[n].peer = nullptr;
  return true;
}

void AllowedIps::RemovePeer(Peer* peer) {
  for (Trie* t : {&v4_, &v6_}) {
    bool any = false;
    for (Node& n : t->nodes) {
      if (n.peer == peer) n.peer = nullptr;
      any = any || n.peer != nullptr;
    }
    // Nodes are never unlinked one by one; an emptied table gives its memory back whole.
    if (!any) *t = Trie{};
  }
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
}

void AllowedIps::Walk(const Trie& t, std::int32_t node, std::vector<std::uint8_t>& bits,
                      const Peer* peer, std::size_t size,
                      const std::function<void(const Entry&)>& fn) const {
  if (t.nodes[node].peer == peer) {
    Entry e{std::vector<std::uint8_t>(size, 0), static_cast<int>(bits.size())};
    for (std::size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) e.address[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    fn(e);
  }
  for (int b = 0; b < 2; ++b) {
    if (t.nodes[node].child[b] < 0) continue;
    bits.push_back(static_cast<std::uint8_t>(b));
    Walk(t, t.nodes[node].child[b], bits, peer, size, fn);
    bits.pop_back();
  }
}

void AllowedIps::ForEach(const Peer* peer, const std::function<void(const Entry&)>& fn) const {
  if (!peer) return;
  std::vector<std::uint8_t> bits;
  Walk(v4_, 0, bits, peer, 4, fn);
  Walk(v6_, 0, bits, peer, 16, fn);
}

}  // namespace zorlin::wg
