/*
 * Builds the text shown to clients before authentication. RenderBanner reads the template file
 * whole, parses it in text mode under the file's name, and executes it with Name and Connector. A
 * read or parse failure is logged and falls back to bannerMsg, which frames a fixed greeting
 * between ruled lines.
 */
#include "sshd/banner.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "util/error.h"
#include "util/message_format.h"
#include "util/template.h"

namespace zorlin::sshd {

namespace {

constexpr const char* kRule = "-------------------------------------------------------------\n";

util::Result<std::string> ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::Errorf("open %s: %s", file.string(), std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return util::Errorf("read %s: %s", file.string(), std::strerror(errno));
  return s.str();
}

}  // namespace

// The same framing is returned whenever the template file cannot be read or parsed.
std::string bannerMsg(const std::string& name, const std::string& connector) {
  std::string out = kRule;
  out += "            Zorlin Security - Example SSH Service            \n";
  out += kRule;
  out += util::Sprintf(
      "Hi %s, You're seeing this message because you have successfully \naccessed the Example "
      "SSH Service running on the \nconnector: %s\nNow, go forth, publish your own services, "
      "and protect the \nworld with zero trust access!\n",
      name, connector);
  out += kRule;
  return out;
}

std::string RenderBanner(const std::filesystem::path& file, const std::string& name,
                         const std::string& connector) {
  // A read error is carried into parsed as its error, so both kinds of failure reach the single
  // fallback below.
  auto text = ReadAll(file);
  util::Result<util::Template> parsed =
      text ? util::Template::Parse(file.filename().string(), *text, util::TemplateMode::kText)
           : util::Result<util::Template>(std::unexpected(text.error()));
  if (!parsed) {
    log::Info("Failed to parse banner file, err:%+v", parsed.error());
    return bannerMsg(name, connector);
  }
  // Execute's status is discarded, so out keeps whatever the template wrote before any failure.
  std::string out;
  const util::TemplateData data{{"Name", name}, {"Connector", connector}};
  (void)parsed->Execute(out, data);
  return out;
}

}  // namespace zorlin::sshd
