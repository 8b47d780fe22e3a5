#pragma once

// The page every request outside /assets/ gets: a greeting of the user and device that the trust
// token names, rendered from the deployment's HTML template, or a plain-text greeting when the
// template cannot be loaded. The HTTP layer only carries the result.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "token/token.h"
#include "util/error.h"

namespace zorlin::web {

inline constexpr std::string_view kWWWRoot = "/opt/zorlin/www";
inline constexpr std::string_view kTrustHeader = "x-zor-trust";

// The data the page template sees as .Name, .Device, .Platform and .Connector.
struct User {
  std::string Name;
  std::string Device;
  std::string Platform;
  std::string Connector;
};

struct Page {
  std::string content_type;
  std::string body;
};

// The facts of the request's trust token, from the first value of its x-zor-trust header
// (absent: nullopt). The token itself is never logged.
util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now);

// Renders the page for one request. The template is read from `template_file` every time, so an
// edited template shows with the next request. An execution error leaves the page as far as it
// was written.
Page templateHandler(std::optional<std::string_view> trust, std::string_view connector_name,
                     const std::filesystem::path& template_file, token::Time now);

}  // namespace zorlin::web
