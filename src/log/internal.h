#pragma once

// Between the logger and the crash guard only.

#include <chrono>

namespace zorlin::log::internal {

// Close() for a dying process: gives up instead of waiting behind a close or set-up that the
// faulting thread itself may have been running.
void CloseForCrash(std::chrono::milliseconds lock_timeout);

}  // namespace zorlin::log::internal
