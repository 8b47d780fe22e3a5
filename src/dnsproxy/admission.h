#pragma once

// What the servers decide about a request before the handler sees it, from its bytes alone: it
// is dropped, answered at once with an error, or passed on parsed. Kept apart from the sockets
// so that it can be checked on any bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dnsproxy/dns_proxy.h"

namespace zorlin::dnsproxy {

struct Admission {
  std::optional<Message> request;   // for the handler
  std::vector<std::uint8_t> reply;  // otherwise the answer; empty for a dropped request
};

// Drops responses and anything shorter than a header; answers NOTIMP to opcodes other than
// QUERY and NOTIFY and FORMERR to section counts a query cannot have or a body that does not
// parse.
Admission Admit(std::vector<std::uint8_t> wire);

// A header-only reply: the request's identifier and opcode, for a standard query its RD and CD
// flags. Nothing of the request's body is echoed, as it may not parse. `request` holds at least
// a header.
std::vector<std::uint8_t> RejectReply(std::span<const std::uint8_t> request, std::uint8_t rcode);

}  // namespace zorlin::dnsproxy
