// Trust tokens from a request header: parsing in both serialisations, then the claims the web
// service reads, at a fixed time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace token = zorlin::token;
  auto tok = token::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tok) return 0;
  (void)token::JSONValueText(tok->claims);
  (void)token::JSONValueText(tok->header);
  const token::Time now(std::chrono::seconds(1767225600));
  (void)token::TokenGetClaims(*tok, now);
  (void)token::tokenGetClaimsIgnoreTime(*tok);
  (void)token::TokenGetStringSlice(*tok, "groups");
  return 0;
}
