// Transport data: raw datagrams, and inner packets that arrive properly sealed.

#include "wg_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorlin::wg::fuzzing::Shared().Data(data, size);
  return 0;
}
