#pragma once

// The greeting every client of the example SSH service sees before its key is checked.

#include <filesystem>
#include <string>

namespace zorlin::sshd {

inline constexpr const char* kBannerFile = "/opt/zorlin/banner.txt";

// The built-in banner for user `name` on connector `connector`.
std::string bannerMsg(const std::string& name, const std::string& connector);

// Renders the deployment's template file (read again on every call, so a changed file counts at
// once) with .Name and .Connector. A file that cannot be read or parsed is logged and gives the
// built-in banner; a template that fails while running gives what it wrote before the failure.
std::string RenderBanner(const std::filesystem::path& file, const std::string& name,
                         const std::string& connector);

}  // namespace zorlin::sshd
