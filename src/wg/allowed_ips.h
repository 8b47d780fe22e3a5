#pragma once

// Which peer an inner address belongs to: a binary trie per family, longest prefix wins. The
// same table answers both "where does this packet go" and "may this peer send from here".
//
// Each peer's prefixes are also recorded apart, so removing or listing a peer's prefixes costs
// what that peer has, not what the table holds.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zorlin::wg {

class Peer;

class AllowedIps {
public:
  // address is 4 or 16 bytes; bits beyond cidr are ignored. A prefix already present moves to
  // the new peer, as the configuration protocol wants.
  bool Insert(std::span<const std::uint8_t> address, int cidr, Peer* peer);
  // Only when the prefix is the peer's; the peer's other prefixes stay.
  bool Remove(std::span<const std::uint8_t> address, int cidr, Peer* peer);
  void RemovePeer(Peer* peer);
  Peer* Lookup(std::span<const std::uint8_t> address) const;
  void Clear();

  // One step of a change to a peer's prefixes; a replace empties them first.
  struct Change {
    enum class Kind { kAdd, kRemove, kReplace };
    Kind kind = Kind::kAdd;
    std::array<std::uint8_t, 16> address{};
    std::uint8_t size = 4;  // of the address: 4 or 16
    int cidr = 0;
  };
  // The steps in order; false when an add was refused (the other steps still apply).
  bool Apply(Peer* peer, std::span<const Change> changes);

  struct Entry {
    std::vector<std::uint8_t> address;
    int cidr;
  };
  // In address order, IPv4 first, a prefix before the longer ones inside it.
  void ForEach(const Peer* peer, const std::function<void(const Entry&)>& fn) const;

private:
  struct Node {
    std::int32_t child[2] = {-1, -1};
    Peer* peer = nullptr;
    std::uint32_t slot = 0;  // where the peer's record of its prefixes has this node
  };
  struct Trie {
    Trie() : nodes(1) {}
    std::vector<Node> nodes;  // nodes[0] is the root
    std::size_t owned = 0;    // nodes with a peer
  };
  // One prefix of a peer: its node and, for listing, the prefix itself.
  struct Owned {
    std::int32_t node;
    std::uint8_t size;
    std::uint8_t cidr;
    std::array<std::uint8_t, 16> address;  // host bits cleared
  };

  Trie* TrieFor(std::size_t address_size);
  const Trie* TrieFor(std::size_t address_size) const;
  void Own(Trie& t, std::int32_t node, Peer* peer, std::span<const std::uint8_t> address, int cidr);
  void Disown(Trie& t, std::int32_t node);
  void ReleaseIfEmpty(Trie& t);

  Trie v4_;
  Trie v6_;
  std::unordered_map<const Peer*, std::vector<Owned>> owned_;
};

}  // namespace zorlin::wg
