#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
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

}  // namespace
}  // namespace zorlin::wg
