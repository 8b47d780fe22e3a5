#pragma once

// The dig-style text of DNS messages, in the DNS library's own words. The library prints every
// character of a name, and every separator, through a printf call of its own; with three
// messages logged per query that was a large share of a logged query's cost. Headers and the
// everyday records (names, addresses and integers in their data) are printed here with the
// library's tables of names, and everything else by the library itself, so the text stays the
// library's to the byte.

struct ldns_struct_buffer;
struct ldns_struct_edns_option_list;
struct ldns_struct_pkt;
struct ldns_struct_rr;

namespace zorlin::dnsproxy::text {

// Header, flags, counts, the four sections and the EDNS0, TSIG and size lines: the library's
// packet text without the trailer that describes a live exchange (query time, server, date).
void AppendMessage(ldns_struct_buffer* out, const ldns_struct_pkt* pkt);

// The EDNS0 options, one line each, as the library prints them; options whose printer in the
// library cannot be trusted with every length and content are printed here.
void AppendEdnsOptions(ldns_struct_buffer* out, const ldns_struct_edns_option_list* options);

// One record as the library prints it, newline included; a question without TTL and data.
void AppendRecord(ldns_struct_buffer* out, const ldns_struct_rr* rr);

}  // namespace zorlin::dnsproxy::text
