#include "connector/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorlin::connector {
namespace {

// Builds a getifaddrs-shaped list whose storage lives as long as the builder.
class AddrList {
public:
  AddrList& V4(const char* addr, const char* mask) {
    auto& a = Store4(addr);
    Append(reinterpret_cast<sockaddr*>(&a),
           mask ? reinterpret_cast<sockaddr*>(&Store4(mask)) : nullptr);
    return *this;
  }
  AddrList& V6(const char* addr, const char* mask, std::uint32_t scope = 0) {
    auto& a = Store6(addr);
    a.sin6_scope_id = scope;
    Append(reinterpret_cast<sockaddr*>(&a),
           mask ? reinterpret_cast<sockaddr*>(&Store6(mask)) : nullptr);
    return *this;
  }
  AddrList& Packet() {
    sockaddr_ll& ll = packet_.emplace_back();
    ll.sll_family = AF_PACKET;
    Append(reinterpret_cast<sockaddr*>(&ll), nullptr);
    return *this;
  }
  AddrList& NoAddress() {
    Append(nullptr, nullptr);
    return *this;
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
  sockaddr_in& Store4(const char* text) {
    sockaddr_in& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return a;
  }
  sockaddr_in6& Store6(const char* text) {
    sockaddr_in6& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
  }
  void Append(sockaddr* addr, sockaddr* mask) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>("test0");
    e.ifa_addr = addr;
    e.ifa_netmask = mask;
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
  }

  // Deques keep element addresses stable as they grow.
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr_ll> packet_;
};

TEST(HostInfoTest, ListsEveryAddressInTheSystemsOrder) {
  AddrList list;
  list.Packet()
      .V4("127.0.0.1", "255.0.0.0")
      .V4("10.0.0.5", "255.255.255.0")
      .NoAddress()
      .V6("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
      .V6("fe80::1", "ffff:ffff:ffff:ffff::", 2)
      .V4("192.168.7.7", nullptr)
      .V6("2001:db8::9", nullptr)
      .V4("10.9.9.9", "255.255.255.255")
      .V4("10.8.8.8", "0.0.0.0");
  auto texts = InterfaceAddressTexts(list.head());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts,
            (std::vector<std::string>{"127.0.0.1/8", "10.0.0.5/24", "::1/128", "fe80::1/64",
                                      "192.168.7.7", "2001:db8::9", "10.9.9.9/32", "10.8.8.8/0"}));
}

TEST(HostInfoTest, AMaskWithHolesIsShownInHexadecimal) {
  AddrList list;
  list.V4("10.0.0.5", "255.0.255.0");
  auto texts = InterfaceAddressTexts(list.head());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, std::vector<std::string>{"10.0.0.5/ff00ff00"});
}

TEST(HostInfoTest, AnIPv4MappedAddressIsShownAsIPv4) {
  AddrList list;
  list.V6("::ffff:10.1.2.3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00");
  auto texts = InterfaceAddressTexts(list.head());
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, std::vector<std::string>{"10.1.2.3/24"});
}

TEST(HostInfoTest, NoUsableAddressGivesAnAbsentList) {
  EXPECT_EQ(InterfaceAddressTexts(nullptr), std::nullopt);
  AddrList list;
  list.Packet().NoAddress();
  EXPECT_EQ(InterfaceAddressTexts(list.head()), std::nullopt);
}

TEST(HostInfoTest, DescribesThisHost) {
  HostInfoResult got = HostInfo();
  ASSERT_TRUE(got.status) << got.status.error().message();
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(got.name, name);

  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  auto want = InterfaceAddressTexts(list);
  freeifaddrs(list);
  EXPECT_EQ(got.addresses, want);
}

}  // namespace
}  // namespace zorlin::connector
