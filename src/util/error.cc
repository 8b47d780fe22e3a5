/*
 * Turns an errno into the daemon's lower-case text and lets an Errno template argument print that
 * way.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace zorlin::util {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // Lowers only the first letter, and skips it when the second is also upper case, so an acronym
  // such as "RFS" stays.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string MessageText(const Errno& e, bool /*plus*/) { return ErrnoText(e.value); }

}  // namespace zorlin::util
