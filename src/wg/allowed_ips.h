#pragma once

// Which peer an inner address belongs to: a binary trie per family, longest prefix wins. The
// same table answers both "where does this packet go" and "may this peer send from here".

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zorlin::wg {

class Peer;

class AllowedIps {
public:
  // address is 4 or 16 bytes; bits beyond cidr are ignored. A prefix already present moves to
  // the new peer, as the configuration protocol wants.
  bool Insert(std::span<const std::uint8_t> address, int cidr, Peer* peer);
  bool Remove(std::span<const std::uint8_t> address, int cidr, Peer* peer);
  void RemovePeer(Peer* peer);
  Peer* Lookup(std::span<const std::uint8_t> address) const;
  void Clear();

  struct Entry {
    std::vector<std::uint8_t> address;
    int cidr;
  };
  void ForEach(const Peer* peer, const std::function<void(const Entry&)>& fn) const;

private:
  struct Node {
    std::int32_t child[2] = {-1, -1};
    Peer* peer = nullptr;
  };
  struct Trie {
    Trie() : nodes(1) {}
    std::vector<Node> nodes;  // nodes[0] is the root
  };
  Trie* TrieFor(std::size_t address_size);
  const Trie* TrieFor(std::size_t address_size) const;
  void Walk(const Trie& t, std::int32_t node, std::vector<std::uint8_t>& bits, const Peer* peer,
            std::size_t size, const std::function<void(const Entry&)>& fn) const;

  Trie v4_;
  Trie v6_;
};

}  // namespace zorlin::wg
