#include "web/page.h"

#include <sys/stat.h>

#include "log/log.h"
#include "util/message_format.h"
#include "util/template.h"
#include "web/key_pair.h"

namespace zorlin::web {

util::Result<token::AccessInfo> getAccessInfoFromHeader(std::optional<std::string_view> trust,
                                                        token::Time now) {
  if (!trust || trust->empty()) return util::Fail("No valid zorlin trust header present");
  log::Info("Web server: trust token received");
  auto tok = token::Parse(*trust);
  if (!tok) return util::Fail(tok.error());
  auto claims = token::TokenGetClaims(*tok, now);
  if (!claims) return util::Fail(claims.error());
  return claims->Info();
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
  if (::stat(file_.c_str(), &now) != 0) {
    cached_.reset();
    return false;
  }
  if (!cached_ || !SameFile(cached_->identity, now)) {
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
  if (!cached_->parsed) return false;
  (void)cached_->parsed->Execute(out, data);
  return true;
}

Page templateHandler(std::optional<std::string_view> trust, std::string_view connector_name,
                     PageTemplate& page_template, token::Time now) {
  token::AccessInfo info;
  if (auto got = getAccessInfoFromHeader(trust, now)) {
    info = std::move(*got);
  } else {
    log::Info("JWT parse err:%s", got.error());
  }
  Page page{.content_type = "text/html; charset=utf-8", .body = {}};
  const util::TemplateData data{{"Name", info.Name},
                                {"Device", info.DeviceID},
                                {"Platform", info.Platform},
                                {"Connector", std::string(connector_name)}};
  // What was written before an execution error is still sent, as a streamed page would be.
  if (page_template.Render(page.body, data)) return page;

  log::Error("unable to load template %s", page_template.file().string());
  page.content_type = "text/plain";
  page.body = util::Sprintf(
      "Hi %s, you're viewing this page from your device %s because you have successfully "
      "accessed\nExample Web Service running on the connector: %s\nNow, go forth, publish your "
      "own services and protect the world with zero trust access!",
      info.Name, info.DeviceID, connector_name);
  return page;
}

}  // namespace zorlin::web
