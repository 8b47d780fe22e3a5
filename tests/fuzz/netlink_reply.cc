// Generic netlink replies: the family look-up and a get-device dump. The input is a series of
// datagrams, each behind a two-byte big-endian length, fed to one dump parser in turn.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tunnel/wgctrl_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wgnl = zorlin::tunnel::wgnl;
  std::span<const std::uint8_t> rest(data, size);
  wgnl::DumpParser parser;
  bool first = true;
  while (rest.size() >= 2 && !parser.done) {
    const std::size_t n = std::min<std::size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
    // Copied so that a read past the datagram is a read past an allocation of its own.
    const std::vector<std::uint8_t> datagram(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    if (first) (void)wgnl::ParseFamilyReply(datagram);
    first = false;
    if (!parser.Feed(datagram)) break;
    rest = rest.subspan(2 + n);
  }
  return 0;
}
