// The command center's JSON bodies: every decoder, and for what decodes, the way back: the
// record's own JSON must decode to the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "servicetunnel/satellite.h"
#include "util/message_format.h"

namespace st = zorlin::servicetunnel;

namespace {

template <class T, class Decode>
void RoundTrip(std::string_view body, Decode decode) {
  auto first = decode(body);
  if (!first) return;
  (void)st::MessageText(*first, true);
  const std::string json = st::ToJSON(*first);
  auto second = decode(json);
  // The JSON written for a record reads back as that record.
  if (!second || !(*second == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto envelope = st::DecodeEnvelope(body)) {
    (void)st::SanitizeConnectorTunnelConfig(*envelope);
    (void)zorlin::util::Sprintf("%v %+v", *envelope, *envelope);
  }
  RoundTrip<st::SatelliteTunnelConfig>(body, st::DecodeSatelliteTunnelConfig);
  RoundTrip<st::PeersStatus>(body, st::DecodePeersStatus);
  RoundTrip<st::AccessTier>(body, st::DecodeAccessTier);
  RoundTrip<st::HostInfo>(body, st::DecodeHostInfo);
  RoundTrip<st::SatellitePeerStatus>(body, st::DecodeSatellitePeerStatus);
  std::string quoted;
  st::AppendJSONString(quoted, body);
  return 0;
}
