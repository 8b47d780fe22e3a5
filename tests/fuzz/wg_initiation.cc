// Handshake initiations as a device receives them from the network.

#include "wg_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorlin::wg;
  fuzzing::Shared().Handshake(data, size, MessageType::kInitiation, kInitiationSize,
                              kInitiationMac1Offset, 0);
  return 0;
}
