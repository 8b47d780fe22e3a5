#pragma once

// The host description that every status report carries.

#include <optional>
#include <string>
#include <vector>

#include "connector/tasks.h"

struct ifaddrs;
struct sockaddr;

namespace zorlin::connector {

// The kernel's host name and the CIDR text of every interface address, in the order the system
// lists them. On failure the result carries what was gathered before it.
HostInfoResult HostInfo();

// The text of one interface address: "10.0.0.5/24", or the bare address when the system gives no
// mask. Families other than IPv4 and IPv6 give nothing.
std::optional<std::string> InterfaceAddressText(const sockaddr* addr, const sockaddr* mask);

// The texts of a getifaddrs list; absent when none qualifies.
std::optional<std::vector<std::string>> InterfaceAddressTexts(const ifaddrs* list);

}  // namespace zorlin::connector
