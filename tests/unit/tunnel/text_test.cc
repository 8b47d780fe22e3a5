/*
 * Checks the text forms the tunnel code prints and parses: endpoints, allowed IPs, transfer
 * counters and handshake times. Small helpers build endpoints from address literals and parse
 * allowed IPs. ScopedTZ switches the process time zone around each handshake case, because the
 * expected strings depend on the local zone.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tunnel/wgctrl.h"

namespace zorlin::tunnel {
namespace {

Endpoint V4(const char* ip, std::uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return Endpoint::V4(a, port);
}

// scope defaults to 0, which prints with no %zone suffix, as the 2001:db8::1 case shows.
Endpoint V6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  in6_addr a{};
  inet_pton(AF_INET6, ip, &a);
  return Endpoint::V6(a, port, scope);
}

// A parse failure is recorded as a test failure naming the text, but a default AllowedIP is still
// returned so the calling expression can finish.
AllowedIP IP(const char* text) {
  auto ip = ParseAllowedIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(AllowedIP());
}

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
public:
  // tzset makes the C library reread TZ, so the next local-time conversion uses the new zone at
  // once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved value, or removes TZ when there was none, then calls tzset again so later
  // cases see the old zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  // Empty when TZ was unset at construction, which tells the destructor to unset it rather than
  // restore it.
  std::optional<std::string> old_;
};

TEST(TextForms, Endpoint) {
  EXPECT_EQ(EndpointText(std::nullopt), "<nil>");
  EXPECT_EQ(EndpointText(V4("203.0.113.7", 51820)), "203.0.113.7:51820");
  EXPECT_EQ(EndpointText(V6("2001:db8::1", 443)), "[2001:db8::1]:443");
  // The loopback index is looked up at run time because it can differ between hosts. Zero means
  // there is no such interface and stops the test.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(EndpointText(V6("fe80::1", 51820, lo)), "[fe80::1%lo]:51820");
  // A zone with no interface behind it keeps its number.
  EXPECT_EQ(EndpointText(V6("fe80::1", 1, 4000000)), "[fe80::1%4000000]:1");
}

TEST(TextForms, ParseEndpointRoundTrips) {
  // Each text must print back unchanged, so parser and printer agree on brackets, zone names and
  // the port range ends 0 and 65535.
  for (const char* text : {"203.0.113.7:51820", "[2001:db8::1]:443", "[fe80::1%lo]:51820",
                           "0.0.0.0:0", "[::]:65535"}) {
    auto e = ParseEndpoint(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().message();
    EXPECT_EQ(EndpointText(*e), text);
  }
  // A numeric zone with no interface behind it parses to that number as the scope id, mirroring
  // the printing case above.
  auto numeric = ParseEndpoint("[fe80::1%4000000]:9");
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->in6.sin6_scope_id, 4000000u);
  for (const char* bad : {"", "203.0.113.7", "203.0.113.7:", "203.0.113.7:65536", "host:51820",
                          "2001:db8::1:443", "[2001:db8::1]", "[fe80::1%nosuchif0]:1",
                          "[1.2.3.4]:5"}) {
    EXPECT_FALSE(ParseEndpoint(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseEndpoint("203.0.113.7").error().message(),
            "invalid endpoint \"203.0.113.7\": missing port");
}

TEST(TextForms, AllowedIPs) {
  EXPECT_EQ(AllowedIPsText({}), "");
  EXPECT_EQ(AllowedIPsText({IP("10.0.0.0/8"), IP("192.168.0.0/16")}), "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(AllowedIPsText({IP("fd00::/64"), IP("0.0.0.0/0")}), "fd00::/64,0.0.0.0/0");
  EXPECT_EQ(AllowedIPText(IP("10.1.2.3/24")), "10.1.2.3/24");
  EXPECT_EQ(AllowedIPText(IP("10.1.2.3/24").Network()), "10.1.2.0/24");
  EXPECT_EQ(AllowedIPText(IP("10.1.2.3/0").Network()), "0.0.0.0/0");
  EXPECT_EQ(AllowedIPText(IP("10.1.2.3/32").Network()), "10.1.2.3/32");
  // /61 keeps the fourth group's top 13 bits. The value 3 has none set there, so it becomes 0 and
  // the address compresses to fd00:1:2::.
  EXPECT_EQ(AllowedIPText(IP("fd00:1:2:3:4::1/61").Network()), "fd00:1:2::/61");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0/8", "x/1", "10.0.0.0/",
                          "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParseAllowedIP(bad).has_value()) << bad;
  }
}

TEST(TextForms, Transfer) {
  EXPECT_EQ(TransferText(0, 0), "0 received, 0 sent");
  EXPECT_EQ(TransferText(123456789012, 42), "123456789012 received, 42 sent");
}

TEST(TextForms, HandshakeTime) {
  EXPECT_EQ(HandshakeText(std::nullopt), "0001-01-01 00:00:00 +0000 UTC");
  struct Case {
    const char* tz;
    time_t sec;
    long nsec;
    const char* want;
  };
  // Fractional seconds drop trailing zeros (120000000 ns prints .12), keep all nine digits for 5
  // ns and vanish when zero. Offset and abbreviation come from TZ, including summer time and a
  // half-hour offset.
  const Case cases[] = {
      {"UTC0", 1700000000, 0, "2023-11-14 22:13:20 +0000 UTC"},
      {"UTC0", 1700000000, 120000000, "2023-11-14 22:13:20.12 +0000 UTC"},
      {"UTC0", 1700000000, 5, "2023-11-14 22:13:20.000000005 +0000 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, 999999999,
       "2023-11-14 17:13:20.999999999 -0500 EST"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, 0, "2023-07-22 00:26:40 -0400 EDT"},
      {"IST-5:30", 1700000000, 500000000, "2023-11-15 03:43:20.5 +0530 IST"},
      {"<+04>-4", 1700000000, 0, "2023-11-15 02:13:20 +0400 +04"},
  };
  for (const Case& c : cases) {
    // Built inside the loop so each case sets its zone before converting and restores it before
    // the next case.
    ScopedTZ tz(c.tz);
    timespec when{};
    when.tv_sec = c.sec;
    when.tv_nsec = c.nsec;
    EXPECT_EQ(HandshakeText(when), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace zorlin::tunnel
