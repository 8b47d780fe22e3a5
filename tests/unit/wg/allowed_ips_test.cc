#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace zorlin::wg {
namespace {

Peer* P(std::uintptr_t n) { return reinterpret_cast<Peer*>(n * 16); }

struct Prefix {
  std::vector<std::uint8_t> address;
  int cidr;
  Peer* peer;
};

bool Matches(const std::vector<std::uint8_t>& addr, const Prefix& p) {
  if (addr.size() != p.address.size()) return false;
  for (int i = 0; i < p.cidr; ++i) {
    const int bit = 7 - i % 8;
    if (((addr[i / 8] >> bit) & 1) != ((p.address[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

// The reference: the longest matching prefix, later inserts of the same prefix winning.
Peer* BruteForce(const std::vector<Prefix>& table, const std::vector<std::uint8_t>& addr) {
  int best = -1;
  Peer* peer = nullptr;
  for (const auto& p : table)
    if (Matches(addr, p) && p.cidr >= best) {
      best = p.cidr;
      peer = p.peer;
    }
  return peer;
}

std::vector<std::uint8_t> Near(std::mt19937& rng, const std::vector<Prefix>& table,
                               std::size_t size) {
  std::vector<std::uint8_t> a(size);
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  // Mostly addresses inside some prefix, so deep matches are exercised.
  if (!table.empty() && rng() % 4 != 0) {
    const auto& p = table[rng() % table.size()];
    if (p.address.size() == size)
      for (int i = 0; i < p.cidr; ++i) {
        const int bit = 7 - i % 8;
        a[i / 8] = static_cast<std::uint8_t>((a[i / 8] & ~(1 << bit)) |
                                             (p.address[i / 8] & (1 << bit)));
      }
  }
  return a;
}

TEST(AllowedIps, LongestPrefixAgainstBruteForceOnRandomPrefixes) {
  std::mt19937 rng(42);
  for (std::size_t size : {std::size_t{4}, std::size_t{16}}) {
    AllowedIps table;
    std::vector<Prefix> reference;
    for (int i = 0; i < 600; ++i) {
      Prefix p{std::vector<std::uint8_t>(size), static_cast<int>(rng() % (size * 8 + 1)),
               P(1 + rng() % 20)};
      for (auto& b : p.address) b = static_cast<std::uint8_t>(rng());
      // Few top bits, so prefixes nest and overlap.
      p.address[0] &= 0x0f;
      ASSERT_TRUE(table.Insert(p.address, p.cidr, p.peer));
      reference.push_back(p);
    }
    for (int i = 0; i < 20000; ++i) {
      const auto addr = Near(rng, reference, size);
      ASSERT_EQ(table.Lookup(addr), BruteForce(reference, addr)) << "query " << i;
    }
    // Removing a peer removes exactly its prefixes.
    table.RemovePeer(P(3));
    std::erase_if(reference, [](const Prefix& p) { return p.peer == P(3); });
    for (int i = 0; i < 5000; ++i) {
      const auto addr = Near(rng, reference, size);
      ASSERT_NE(table.Lookup(addr), P(3));
    }
  }
}

TEST(AllowedIps, FamiliesAndEdges) {
  AllowedIps t;
  const std::vector<std::uint8_t> v4{10, 0, 0, 0}, host{10, 1, 2, 3}, other{192, 168, 0, 1};
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  ASSERT_TRUE(t.Insert(v4, 8, P(1)));
  ASSERT_TRUE(t.Insert(host, 32, P(2)));
  ASSERT_TRUE(t.Insert(v6, 8, P(3)));
  EXPECT_FALSE(t.Insert(v4, 33, P(1)));
  EXPECT_FALSE(t.Insert(std::vector<std::uint8_t>(5), 8, P(1)));
  EXPECT_EQ(t.Lookup(host), P(2));
  EXPECT_EQ(t.Lookup(std::vector<std::uint8_t>{10, 1, 2, 4}), P(1));
  EXPECT_EQ(t.Lookup(other), nullptr);
  auto v6host = v6;
  v6host[15] = 1;
  EXPECT_EQ(t.Lookup(v6host), P(3));
  // An IPv4 address never matches an IPv6 prefix with the same leading bytes.
  EXPECT_EQ(t.Lookup(std::vector<std::uint8_t>{0xfd, 0, 0, 1}), nullptr);
  // Default routes.
  ASSERT_TRUE(t.Insert(other, 0, P(4)));
  EXPECT_EQ(t.Lookup(other), P(4));
  // Moving a prefix to another peer.
  ASSERT_TRUE(t.Insert(host, 32, P(5)));
  EXPECT_EQ(t.Lookup(host), P(5));
  EXPECT_FALSE(t.Remove(host, 32, P(2)));
  EXPECT_TRUE(t.Remove(host, 32, P(5)));
  EXPECT_EQ(t.Lookup(host), P(1));

  std::vector<std::pair<std::vector<std::uint8_t>, int>> listed;
  t.ForEach(P(1), [&](const AllowedIps::Entry& e) { listed.emplace_back(e.address, e.cidr); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, v4);
  EXPECT_EQ(listed[0].second, 8);
}

std::vector<std::uint8_t> Masked(std::vector<std::uint8_t> a, int cidr) {
  for (int i = cidr; i < static_cast<int>(a.size() * 8); ++i)
    a[i / 8] = static_cast<std::uint8_t>(a[i / 8] & ~(0x80 >> (i % 8)));
  return a;
}

using Listing = std::vector<std::pair<std::vector<std::uint8_t>, int>>;

Listing List(const AllowedIps& t, Peer* peer) {
  Listing out;
  t.ForEach(peer, [&](const AllowedIps::Entry& e) { out.emplace_back(e.address, e.cidr); });
  return out;
}

// Inserts, single removals, whole-peer removals and replaces in random order against a model:
// lookups, and each peer's listing (in address order, IPv4 first), always agree with it.
TEST(AllowedIps, EveryKindOfChangeAgainstAModel) {
  std::mt19937 rng(7);
  AllowedIps table;
  // (size, masked address, cidr) -> peer: the model's order is the listing's.
  std::map<std::tuple<std::size_t, std::vector<std::uint8_t>, int>, Peer*> model;
  auto random_prefix = [&](std::size_t size) {
    std::vector<std::uint8_t> a(size);
    for (auto& b : a) b = static_cast<std::uint8_t>(rng());
    a[0] &= 0x03;  // few top bits: prefixes nest, repeat and move between peers
    const int cidr = static_cast<int>(rng() % (size == 4 ? 12 : 14));
    return std::pair(a, cidr);
  };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t size = rng() % 3 == 0 ? 16 : 4;
    Peer* peer = P(1 + rng() % 6);
    const auto [address, cidr] = random_prefix(size);
    switch (rng() % 10) {
      case 0:
        table.RemovePeer(peer);
        std::erase_if(model, [&](const auto& e) { return e.second == peer; });
        break;
      case 1: {
        // A replace through Apply: the peer keeps exactly the new prefixes.
        AllowedIps::Change replace{AllowedIps::Change::Kind::kReplace, {}, 4, 0};
        AllowedIps::Change add{AllowedIps::Change::Kind::kAdd, {}, static_cast<std::uint8_t>(size), cidr};
        std::copy(address.begin(), address.end(), add.address.begin());
        const AllowedIps::Change changes[] = {replace, add};
        ASSERT_TRUE(table.Apply(peer, changes));
        std::erase_if(model, [&](const auto& e) { return e.second == peer; });
        model[{size, Masked(address, cidr), cidr}] = peer;
        break;
      }
      case 2:
      case 3:
      case 4: {
        // Remove one of the peer's own prefixes, or try someone else's (which stays).
        std::vector<std::tuple<std::size_t, std::vector<std::uint8_t>, int>> keys;
        for (const auto& [k, owner] : model) keys.push_back(k);
        if (keys.empty()) break;
        const auto& k = keys[rng() % keys.size()];
        const auto owner = model[k];
        EXPECT_EQ(table.Remove(std::get<1>(k), std::get<2>(k), peer), owner == peer);
        if (owner == peer) model.erase(k);
        break;
      }
      default:
        ASSERT_TRUE(table.Insert(address, cidr, peer));
        model[{size, Masked(address, cidr), cidr}] = peer;
        break;
    }
    if (step % 50 != 0) continue;
    std::vector<Prefix> reference;
    for (const auto& [k, owner] : model) reference.push_back({std::get<1>(k), std::get<2>(k), owner});
    for (int i = 0; i < 200; ++i) {
      const auto addr = Near(rng, reference, rng() % 3 == 0 ? 16 : 4);
      ASSERT_EQ(table.Lookup(addr), BruteForce(reference, addr)) << "step " << step;
    }
    for (std::uintptr_t n = 1; n <= 6; ++n) {
      Listing expected;
      for (const auto& [k, owner] : model)
        if (owner == P(n)) expected.emplace_back(std::get<1>(k), std::get<2>(k));
      ASSERT_EQ(List(table, P(n)), expected) << "step " << step << " peer " << n;
    }
  }
}

// A prefix that moved to another peer is no longer the first peer's: removing the first peer
// leaves it, and removing one prefix touches no other.
TEST(AllowedIps, MovedPrefixBelongsToItsNewPeerOnly) {
  AllowedIps t;
  const std::vector<std::uint8_t> a{10, 0, 0, 1}, b{10, 0, 5, 0}, c{10, 0, 6, 0};
  ASSERT_TRUE(t.Insert(a, 32, P(1)));
  ASSERT_TRUE(t.Insert(b, 24, P(1)));
  ASSERT_TRUE(t.Insert(c, 24, P(1)));
  ASSERT_TRUE(t.Insert(b, 24, P(2)));
  EXPECT_EQ(List(t, P(1)), (Listing{{a, 32}, {c, 24}}));
  EXPECT_TRUE(t.Remove(a, 32, P(1)));
  EXPECT_EQ(List(t, P(1)), (Listing{{c, 24}}));
  t.RemovePeer(P(1));
  EXPECT_EQ(t.Lookup(b), P(2));
  EXPECT_EQ(t.Lookup(c), nullptr);
  EXPECT_EQ(List(t, P(2)), (Listing{{b, 24}}));
}

}  // namespace
}  // namespace zorlin::wg
