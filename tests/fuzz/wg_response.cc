// Handshake responses, addressed to an initiation the device has outstanding.

#include "wg_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorlin::wg;
  fuzzing::Shared().Handshake(data, size, MessageType::kResponse, kResponseSize,
                              kResponseMac1Offset, 8);
  return 0;
}
