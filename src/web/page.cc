/*
 * Builds the page answer for a request. getAccessInfoFromHeader turns the trust header into access
 * facts, parsing the token only when its text differs from the memo and checking its claims
 * against the clock on every call. PageTemplate::Render, under its mutex, reads and parses the
 * template again whenever the file's stat identity changes. templateHandler writes the facts into
 * the reusable data map and renders them, falling back to a plain-text greeting when the template
 * cannot be loaded; the overloads without a memo or scratch create fresh ones for each call.
 */
#include "web/page.h"

#include <sys/stat.h>

#include "log/log.h"
#include "util/message_format.h"
#include "util/template.h"
#include "web/key_pair.h"

namespace zorlin::web {

util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now, TokenMemo& memo) {
  if (!trust || trust->empty()) return util::Fail("No valid zorlin trust header present");
  log::Info("Web server: trust token received");
  if (!memo.parse || memo.text != *trust) {
    // Clearing the parse first means a failed parse leaves the memo empty, so the next request
    // parses again instead of matching the old text.
    memo.parse.reset();
    auto tok = token::Parse(*trust);
    if (!tok) return util::Fail(tok.error());
    memo.text.assign(*trust);
    memo.parse = std::move(*tok);
  }
  // Runs even on a memo hit, so a token that has since expired is still refused.
  auto claims = token::TokenGetClaims(*memo.parse, now);
  if (!claims) return util::Fail(claims.error());
  return claims->Info();
}

util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now) {
  // A fresh memo means this overload parses the token on every call.
  TokenMemo memo;
  return getAccessInfoFromHeader(trust, now, memo);
}

struct PageTemplate::Cached {
  struct stat identity {};
  util::Result<util::Template> parsed;
};

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

PageTemplate::PageTemplate(std::filesystem::path file) : file_(std::move(file)) {}
PageTemplate::PageTemplate(PageTemplate&& other) noexcept
    : file_(std::move(other.file_)), cached_(std::move(other.cached_)) {}
PageTemplate::~PageTemplate() = default;

bool PageTemplate::Render(std::string& out, const util::TemplateData& data) {
  std::lock_guard lock(mu_);
  struct stat now {};
  // A missing file drops the cache, so a template put back later is read and parsed again.
  if (::stat(file_.c_str(), &now) != 0) {
    cached_.reset();
    return false;
  }
  if (!cached_ || !SameFile(cached_->identity, now)) {
    // Dropped before the read, so a failed read leaves no cache and the next request tries once
    // more.
    cached_.reset();
    auto text = ReadSettingFile(file_);
    if (!text) return false;
    // The identity is taken before the read: a write racing the read changes the times again,
    // so the next request reads the file anew.
    cached_ = std::make_unique<Cached>(Cached{
        .identity = now,
        .parsed =
            util::Template::Parse(file_.filename().string(), *text, util::TemplateMode::kHtml)});
  }
  // A parse error is cached under this identity: until the file changes, each request gets false
  // without the file being read again.
  if (!cached_->parsed) return false;
  (void)cached_->parsed->Execute(out, data);
  return true;
}

namespace {

void SetText(util::TemplateData& data, std::string_view field, std::string_view value) {
  auto it = data.find(field);
  // The field must already be in the map, as PageScratch's four entries are; assigning into the
  // existing string keeps its storage.
  if (auto* text = std::get_if<std::string>(&it->second)) {
    text->assign(value);
  } else {
    it->second = std::string(value);
  }
}

}  // namespace

std::string_view templateHandler(std::optional<std::string_view> trust,
                                 std::string_view connector_name, PageTemplate& page_template,
                                 token::Time now, PageScratch& scratch) {
  token::AccessInfo info;
  // On failure info stays empty, so the page greets an empty name and device rather than failing.
  if (auto got = getAccessInfoFromHeader(trust, now, scratch.token)) {
    info = std::move(*got);
  } else {
    log::Info("JWT parse err:%s", got.error());
  }
  SetText(scratch.data, "Name", info.Name);
  SetText(scratch.data, "Device", info.DeviceID);
  SetText(scratch.data, "Platform", info.Platform);
  SetText(scratch.data, "Connector", connector_name);
  // Render appends, so the last page's text has to go first.
  scratch.body.clear();
  // What was written before an execution error is still sent, as a streamed page would be.
  if (page_template.Render(scratch.body, scratch.data)) return kHTMLType;

  log::Error("unable to load template %s", page_template.file().string());
  scratch.body = util::Sprintf(
      "Hi %s, you're viewing this page from your device %s because you have successfully "
      "accessed\nExample Web Service running on the connector: %s\nNow, go forth, publish your "
      "own services and protect the world with zero trust access!",
      info.Name, info.DeviceID, connector_name);
  return kPlainType;
}

Page templateHandler(std::optional<std::string_view> trust, std::string_view connector_name,
                     PageTemplate& page_template, token::Time now) {
  PageScratch scratch;
  // The returned type views one of the static constants, so copying it into the Page is safe after
  // the scratch is gone.
  const std::string_view type = templateHandler(trust, connector_name, page_template, now, scratch);
  return Page{.content_type = std::string(type), .body = std::move(scratch.body)};
}

}  // namespace zorlin::web
