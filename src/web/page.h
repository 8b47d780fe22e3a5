#pragma once

// The page every request outside /assets/ gets: a greeting of the user and device that the trust
// token names, rendered from the deployment's HTML template, or a plain-text greeting when the
// template cannot be loaded. The HTTP layer only carries the result.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "token/token.h"
#include "util/error.h"
#include "util/template.h"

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

// The token read last and its parse: a client sends the same token with every request, and
// reading it is the larger part of its cost.
struct TokenMemo {
  std::string text;
  std::optional<token::Token> parse;
};

// The facts of the request's trust token, from the first value of its x-zor-trust header
// (absent: nullopt). The token itself is never logged. With a memo, a token equal to the one
// read last is not read again; checking it against the clock and logging its claims is still
// done every time.
util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now, TokenMemo& memo);
util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now);

// The page template, looked at on every request: while the file is the same one (device, inode,
// size, change and modification times), its parse is reused; any change to it, an edit or a
// replacement, is read and parsed again, so an edited template shows with the next request.
class PageTemplate {
public:
  explicit PageTemplate(std::filesystem::path file);
  PageTemplate(PageTemplate&&) noexcept;
  ~PageTemplate();

  const std::filesystem::path& file() const { return file_; }

  // Renders `data` into `out` with the current template; false when the template cannot be
  // loaded. An execution error leaves `out` as far as it was written and still counts as true.
  bool Render(std::string& out, const util::TemplateData& data);

private:
  struct Cached;
  std::filesystem::path file_;
  std::mutex mu_;
  std::unique_ptr<Cached> cached_;
};

inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainType = "text/plain";

// What one serving thread reuses from page to page: the template's data and the body keep their
// storage, so a page rendered again allocates nothing for them.
struct PageScratch {
  util::TemplateData data{{"Name", std::string()},
                          {"Device", std::string()},
                          {"Platform", std::string()},
                          {"Connector", std::string()}};
  std::string body;
  TokenMemo token;
};

// Renders the page for one request into `scratch.body` (replacing what it held) and returns its
// content type. An execution error leaves the page as far as it was written.
std::string_view templateHandler(std::optional<std::string_view> trust,
                                 std::string_view connector_name, PageTemplate& page_template,
                                 token::Time now, PageScratch& scratch);

// The same with storage of its own, for callers that render once.
Page templateHandler(std::optional<std::string_view> trust, std::string_view connector_name,
                     PageTemplate& page_template, token::Time now);

}  // namespace zorlin::web
