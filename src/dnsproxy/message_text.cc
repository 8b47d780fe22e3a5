#include "dnsproxy/message_text.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

// After the standard headers: the library's header defines bool, true and false as macros.
#include <ldns/ldns.h>

namespace zorlin::dnsproxy::text {

namespace {

void Put(ldns_buffer* out, std::string_view s) {
  // A failed reservation marks the buffer failed, as the library's own printing would.
  if (s.empty() || !ldns_buffer_reserve(out, s.size())) return;
  ldns_buffer_write(out, s.data(), s.size());
}

template <typename Int>
void PutNumber(ldns_buffer* out, Int n) {
  const fmt::format_int digits(n);
  Put(out, std::string_view(digits.data(), digits.size()));
}

// A name with the library's escapes: "\c" for the five characters that mean something in zone
// text, "\DDD" for everything outside printable ASCII. Only well-formed names: a label running
// past the end is left to the library, which also reports names over the size limit.
bool PutName(ldns_buffer* out, const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > LDNS_MAX_DOMAINLEN || data == nullptr) return false;
  if (size == 1) {
    Put(out, ".");
    return true;
  }
  // Each byte takes at most four characters.
  std::array<char, LDNS_MAX_DOMAINLEN * 4> text;
  std::size_t n = 0;
  std::size_t pos = 0;
  std::uint8_t len = data[0];
  while (len > 0 && pos < size) {
    ++pos;
    if (pos + len >= size) return false;
    for (std::uint8_t i = 0; i < len; ++i, ++pos) {
      const unsigned char c = data[pos];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
        text[n++] = '\\';
        text[n++] = static_cast<char>(c);
      } else if (c <= ' ' || c >= 0x7f) {
        text[n++] = '\\';
        text[n++] = static_cast<char>('0' + c / 100);
        text[n++] = static_cast<char>('0' + c / 10 % 10);
        text[n++] = static_cast<char>('0' + c % 10);
      } else {
        text[n++] = static_cast<char>(c);
      }
    }
    text[n++] = '.';
    len = data[pos];
  }
  Put(out, std::string_view(text.data(), n));
  return true;
}

bool PutName(ldns_buffer* out, const ldns_rdf* name) {
  return PutName(out, ldns_rdf_data(name), ldns_rdf_size(name));
}

// Whether `data` is exactly one uncompressed name in wire form: labels of at most 63 bytes, the
// root label as its last byte, no more than a name may hold.
bool IsWireName(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > LDNS_MAX_DOMAINLEN) return false;
  std::size_t pos = 0;
  while (data[pos] != 0) {
    if (data[pos] > LDNS_MAX_LABELLEN) return false;
    pos += 1 + data[pos];
    if (pos >= size) return false;
  }
  return pos + 1 == size;
}

void PutHex(ldns_buffer* out, const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    const char text[3] = {' ', kDigits[data[i] >> 4], kDigits[data[i] & 0xf]};
    Put(out, std::string_view(text, sizeof text));
  }
}

// The library reads a CHAIN option's data as a C string, past its end (and through a null
// pointer in this version), so one query with that option could end the process. RFC 7901 makes
// the data a name in wire form: it is printed as a name, anything else in the library's words
// for a malformed option.
void PutChainOption(ldns_buffer* out, const std::uint8_t* data, std::size_t size) {
  Put(out, "; CHAIN: ");
  if (data == nullptr || !IsWireName(data, size) || !PutName(out, data, size)) {
    Put(out, "malformed chain ");
    if (data != nullptr) PutHex(out, data, size);
  }
  Put(out, "\n");
}

// Options whose printer in the library is not safe for every length and content. The code is
// taken as a number: most codes are outside the library's enumeration, where holding one in the
// enumeration's type is undefined.
bool LibraryPrintsSafely(std::uint16_t code) { return code != LDNS_EDNS_CHAIN; }

bool PutAddress(ldns_buffer* out, int family, const ldns_rdf* rdf, std::size_t size) {
  if (ldns_rdf_size(rdf) != size) return false;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, ldns_rdf_data(rdf), text.data(), text.size()) == nullptr) return false;
  Put(out, text.data());
  return true;
}

bool PutData(ldns_buffer* out, const ldns_rdf* rdf) {
  if (rdf == nullptr) return false;
  const std::uint8_t* d = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  switch (ldns_rdf_get_type(rdf)) {
    case LDNS_RDF_TYPE_DNAME:
      return PutName(out, rdf);
    case LDNS_RDF_TYPE_A:
      return PutAddress(out, AF_INET, rdf, 4);
    case LDNS_RDF_TYPE_AAAA:
      return PutAddress(out, AF_INET6, rdf, 16);
    case LDNS_RDF_TYPE_INT8:
      if (size != 1) return false;
      PutNumber(out, static_cast<unsigned>(d[0]));
      return true;
    case LDNS_RDF_TYPE_INT16:
      if (size != 2) return false;
      PutNumber(out, static_cast<unsigned>(d[0] << 8 | d[1]));
      return true;
    case LDNS_RDF_TYPE_INT32:
      if (size != 4) return false;
      PutNumber(out, static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                         static_cast<std::uint32_t>(d[2]) << 8 | d[3]);
      return true;
    default:
      return false;
  }
}

// The everyday records; false (and nothing written) for anything the library should print: types
// without a name in its table or with comments of their own, classes outside its table, data
// other than names, addresses and integers.
bool TryRecord(ldns_buffer* out, const ldns_rr* rr) {
  const ldns_rr_type type = ldns_rr_get_type(rr);
  switch (type) {
    case LDNS_RR_TYPE_DNSKEY:
    case LDNS_RR_TYPE_RRSIG:
    case LDNS_RR_TYPE_DS:
    case LDNS_RR_TYPE_NSEC3:
      return false;
    default:
      break;
  }
  // Meta and query types have names of their own outside the descriptor table.
  if (type == 0 || type >= LDNS_RR_TYPE_TKEY) return false;
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  if (descriptor == nullptr || descriptor->_name == nullptr) return false;
  const ldns_lookup_table* cls = ldns_lookup_by_id(ldns_rr_classes, ldns_rr_get_class(rr));
  if (cls == nullptr || cls->name == nullptr) return false;

  const std::size_t mark = ldns_buffer_position(out);
  auto undo = [&] {
    ldns_buffer_set_position(out, mark);
    return false;
  };
  if (const ldns_rdf* owner = ldns_rr_owner(rr); owner != nullptr && !PutName(out, owner)) {
    return undo();
  }
  const bool question = ldns_rr_is_question(rr);
  if (!question) {
    Put(out, "\t");
    PutNumber(out, static_cast<std::uint32_t>(ldns_rr_ttl(rr)));
  }
  Put(out, "\t");
  Put(out, cls->name);
  Put(out, "\t");
  Put(out, descriptor->_name);
  const std::size_t count = ldns_rr_rd_count(rr);
  if (count > 0) {
    Put(out, "\t");
  } else if (!question) {
    Put(out, "\t\\# 0");
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!PutData(out, ldns_rr_rdf(rr, i))) return undo();
    if (i + 1 < count) Put(out, " ");
  }
  Put(out, "\n");
  return true;
}

void PutSection(ldns_buffer* out, std::string_view title, const ldns_rr_list* rrs) {
  Put(out, title);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
    AppendRecord(out, ldns_rr_list_rr(rrs, i));
  }
  Put(out, "\n");
}

void PutHeader(ldns_buffer* out, const ldns_pkt* pkt) {
  const ldns_lookup_table* opcode = ldns_lookup_by_id(ldns_opcodes, ldns_pkt_get_opcode(pkt));
  const ldns_lookup_table* rcode = ldns_lookup_by_id(ldns_rcodes, ldns_pkt_get_rcode(pkt));
  if (opcode == nullptr || rcode == nullptr) {
    // The library's words for codes without a name.
    ldns_pktheader2buffer_str(out, pkt);
    return;
  }
  Put(out, ";; ->>HEADER<<- opcode: ");
  Put(out, opcode->name);
  Put(out, ", rcode: ");
  Put(out, rcode->name);
  Put(out, ", id: ");
  PutNumber(out, static_cast<unsigned>(ldns_pkt_id(pkt)));
  Put(out, "\n;; flags: ");
  if (ldns_pkt_qr(pkt)) Put(out, "qr ");
  if (ldns_pkt_aa(pkt)) Put(out, "aa ");
  if (ldns_pkt_tc(pkt)) Put(out, "tc ");
  if (ldns_pkt_rd(pkt)) Put(out, "rd ");
  if (ldns_pkt_cd(pkt)) Put(out, "cd ");
  if (ldns_pkt_ra(pkt)) Put(out, "ra ");
  if (ldns_pkt_ad(pkt)) Put(out, "ad ");
  Put(out, "; QUERY: ");
  PutNumber(out, static_cast<unsigned>(ldns_pkt_qdcount(pkt)));
  Put(out, ", ANSWER: ");
  PutNumber(out, static_cast<unsigned>(ldns_pkt_ancount(pkt)));
  Put(out, ", AUTHORITY: ");
  PutNumber(out, static_cast<unsigned>(ldns_pkt_nscount(pkt)));
  Put(out, ", ADDITIONAL: ");
  PutNumber(out, static_cast<unsigned>(ldns_pkt_arcount(pkt)));
  Put(out, " ");
}

// The library writes the parameter names of SVCB and HTTPS records without making room for
// them first: past the end of the buffer, or into its assertion. Before such a record the
// buffer is given room for the longest text the record can have: at most four characters for
// each byte of its owner and names, eight for each byte of parameters (a two-byte key in a
// mandatory list prints as up to 15 characters and a comma), and the rest.
void MakeRoomForServiceParameters(ldns_buffer* out, const ldns_rr* rr) {
  bool parameters = false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    if (rdf == nullptr) continue;
    parameters = parameters || ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_SVCPARAMS;
    size += ldns_rdf_size(rdf);
  }
  if (!parameters) return;
  const std::size_t owner = ldns_rr_owner(rr) != nullptr ? ldns_rdf_size(ldns_rr_owner(rr)) : 0;
  if (!ldns_buffer_reserve(out, 8 * size + 4 * owner + 256)) out->_status = LDNS_STATUS_MEM_ERR;
}

}  // namespace

void AppendRecord(ldns_buffer* out, const ldns_rr* rr) {
  if (rr != nullptr && TryRecord(out, rr)) return;
  if (rr != nullptr) MakeRoomForServiceParameters(out, rr);
  if (!ldns_buffer_status_ok(out)) return;
  ldns_rr2buffer_str_fmt(out, ldns_output_format_default, rr);
}

void AppendEdnsOptions(ldns_buffer* out, const ldns_edns_option_list* options) {
  const std::size_t count = ldns_edns_option_list_get_count(options);
  bool safe = true;
  for (std::size_t i = 0; i < count && safe; ++i) {
    const ldns_edns_option* o = ldns_edns_option_list_get_option(options, i);
    safe = o != nullptr && LibraryPrintsSafely(ldns_edns_get_code(o));
  }
  // The library takes the list as mutable but only reads it.
  auto* mutable_options = const_cast<ldns_edns_option_list*>(options);
  if (safe) {
    ldns_edns_option_list2buffer_str(out, mutable_options);
    return;
  }
  // The library prints whole lists only: each option it may print goes to it in a list of its
  // own that borrows the option.
  ldns_edns_option_list* one = ldns_edns_option_list_new();
  if (one == nullptr) {
    out->_status = LDNS_STATUS_MEM_ERR;
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    ldns_edns_option* o = ldns_edns_option_list_get_option(options, i);
    // The library stops at a missing option too.
    if (o == nullptr) break;
    const auto code = static_cast<std::uint16_t>(ldns_edns_get_code(o));
    if (!LibraryPrintsSafely(code)) {
      PutChainOption(out, ldns_edns_get_data(o), ldns_edns_get_size(o));
      continue;
    }
    if (ldns_edns_option_list_get_count(one) == 0) {
      if (!ldns_edns_option_list_push(one, o)) {
        out->_status = LDNS_STATUS_MEM_ERR;
        break;
      }
    } else {
      ldns_edns_option_list_set_option(one, o, 0);
    }
    ldns_edns_option_list2buffer_str(out, one);
  }
  // Frees the list's own array only; the options stay with `options`.
  ldns_edns_option_list_free(one);
}

void AppendMessage(ldns_buffer* out, const ldns_pkt* pkt) {
  PutHeader(out, pkt);
  Put(out, "\n");
  PutSection(out, ";; QUESTION SECTION:\n;; ", ldns_pkt_question(pkt));
  PutSection(out, ";; ANSWER SECTION:\n", ldns_pkt_answer(pkt));
  PutSection(out, ";; AUTHORITY SECTION:\n", ldns_pkt_authority(pkt));
  PutSection(out, ";; ADDITIONAL SECTION:\n", ldns_pkt_additional(pkt));
  if (ldns_pkt_edns(pkt)) {
    Put(out, ";; EDNS: version ");
    PutNumber(out, static_cast<unsigned>(ldns_pkt_edns_version(pkt)));
    Put(out, "; flags:");
    if (ldns_pkt_edns_do(pkt)) Put(out, " do");
    if (ldns_pkt_edns_extended_rcode(pkt)) {
      Put(out, " ; ext-rcode: ");
      PutNumber(out, ldns_pkt_edns_extended_rcode(pkt) << 4 | ldns_pkt_get_rcode(pkt));
    }
    Put(out, " ; udp: ");
    PutNumber(out, static_cast<unsigned>(ldns_pkt_edns_udp_size(pkt)));
    Put(out, "\n");
    // The library takes the packet as mutable here but only reads it.
    if (const ldns_edns_option_list* options =
            ldns_pkt_edns_get_option_list(const_cast<ldns_pkt*>(pkt))) {
      AppendEdnsOptions(out, options);
    } else if (ldns_pkt_edns_data(pkt)) {
      Put(out, ";; Data: ");
      ldns_rdf2buffer_str(out, ldns_pkt_edns_data(pkt));
    }
  }
  if (ldns_pkt_tsig(pkt)) {
    Put(out, ";; TSIG:\n;; ");
    AppendRecord(out, ldns_pkt_tsig(pkt));
    Put(out, "\n");
  }
  Put(out, ";; MSG SIZE  rcvd: ");
  PutNumber(out, static_cast<int>(ldns_pkt_size(pkt)));
  Put(out, "\n");
}

}  // namespace zorlin::dnsproxy::text
