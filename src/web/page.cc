#include "web/page.h"

#include "log/log.h"
#include "util/gofmt.h"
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

Page templateHandler(std::optional<std::string_view> trust, std::string_view connector_name,
                     const std::filesystem::path& template_file, token::Time now) {
  token::AccessInfo info;
  if (auto got = getAccessInfoFromHeader(trust, now)) {
    info = std::move(*got);
  } else {
    log::Info("JWT parse err:%s", got.error());
  }
  Page page{.content_type = "text/html; charset=utf-8", .body = {}};

  util::Result<util::Template> tmpl = util::Fail("");
  if (auto text = ReadSettingFile(template_file)) {
    tmpl =
        util::Template::Parse(template_file.filename().string(), *text, util::TemplateMode::kHtml);
  }
  if (!tmpl) {
    log::Error("unable to load template %s", template_file.string());
    page.content_type = "text/plain";
    page.body = util::Sprintf(
        "Hi %s, you're viewing this page from your device %s because you have successfully "
        "accessed\nExample Web Service running on the connector: %s\nNow, go forth, publish your "
        "own services and protect the world with zero trust access!",
        info.Name, info.DeviceID, connector_name);
    return page;
  }
  const util::TemplateData data{{"Name", info.Name},
                                {"Device", info.DeviceID},
                                {"Platform", info.Platform},
                                {"Connector", std::string(connector_name)}};
  // What was written before an execution error is still sent, as a streamed page would be.
  (void)tmpl->Execute(page.body, data);
  return page;
}

}  // namespace zorlin::web
