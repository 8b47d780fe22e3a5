// The reply of a userspace WireGuard device to a get request, and the errno line of any reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/wgctrl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)zorlin::tunnel::uapi::ParseGetReply(reply, "wg1");
  (void)zorlin::tunnel::uapi::ParseErrno(reply);
  return 0;
}
