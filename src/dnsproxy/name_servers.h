#pragma once

// The host's name servers, from its resolver configuration.

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace zorlin::dnsproxy {

inline const std::filesystem::path kResolvConf = "/etc/resolv.conf";

// The second word of every line whose first word is exactly "nameserver", in file order and
// unchecked; empty when no line qualifies. A file that cannot be read gives the file system's
// error, which names the file.
util::Result<std::vector<std::string>> getNameServers(
    const std::filesystem::path& path = kResolvConf);

}  // namespace zorlin::dnsproxy
