// The message text in the log is the library's dig-style text without its trailer of query
// time, server and date. Checked against the library's own rendering with those lines removed,
// over messages that use every part of that trailer that stays.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dnsproxy/dns_proxy.h"

namespace zorlin::dnsproxy {
namespace {

std::string LibraryTextWithoutTrailer(ldns_pkt* pkt) {
  char* raw = ldns_pkt2str(pkt);
  std::string all(raw);
  std::free(raw);
  std::string out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    nl = nl == std::string::npos ? all.size() : nl + 1;
    const std::string line = all.substr(pos, nl - pos);
    pos = nl;
    if (line.starts_with(";; Query time:") || line.starts_with(";; SERVER:") ||
        line.starts_with(";; WHEN:")) {
      continue;
    }
    out += line;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

ldns_rr* RR(const char* text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return rr;
}

struct Case {
  const char* name;
  void (*build)(ldns_pkt*);
};

const Case kCases[] = {
    {"plain query", [](ldns_pkt*) {}},
    {"edns with do bit",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 4096);
       ldns_pkt_set_edns_do(p, true);
     }},
    {"edns with an option",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 1232);
       // option 10 (cookie), 8 bytes
       const std::uint8_t data[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
       ldns_pkt_set_edns_data(p, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof data, data));
     }},
    {"edns extended rcode",
     [](ldns_pkt* p) {
       ldns_pkt_set_edns_udp_size(p, 512);
       ldns_pkt_set_edns_extended_rcode(p, 1);
     }},
    {"answer, authority and additional",
     [](ldns_pkt* p) {
       ldns_pkt_set_qr(p, true);
       ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, RR("www.example.com. 60 IN A 192.0.2.1"));
       ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, RR("www.example.com. 60 IN AAAA 2001:db8::1"));
       ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, RR("example.com. 300 IN NS ns1.example.com."));
       ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL, RR("ns1.example.com. 300 IN A 192.0.2.53"));
     }},
    {"name error with soa",
     [](ldns_pkt* p) {
       ldns_pkt_set_qr(p, true);
       ldns_pkt_set_rcode(p, LDNS_RCODE_NXDOMAIN);
       ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY,
                        RR("example.com. 300 IN SOA ns1.example.com. host.example.com. "
                           "1 7200 3600 1209600 300"));
     }},
};

TEST(MessageText, IsTheLibraryTextWithoutTheExchangeTrailer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ldns_pkt* pkt = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&pkt, "www.example.com", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN,
                                         LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(pkt, 4242);
    c.build(pkt);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    std::vector<std::uint8_t> bytes(wire, wire + size);
    std::free(wire);
    ldns_pkt_free(pkt);

    auto message = Message::Parse(bytes);
    ASSERT_TRUE(message) << message.error().message();
    ldns_pkt* oracle = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&oracle, bytes.data(), bytes.size()), LDNS_STATUS_OK);
    const std::string want = LibraryTextWithoutTrailer(oracle);
    ldns_pkt_free(oracle);

    EXPECT_EQ(message->Text(), want);
    EXPECT_EQ(message->Text().find(";; WHEN:"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorlin::dnsproxy
