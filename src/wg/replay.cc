/*
 * Tracks received transport counters in a ring of bit words that follows the newest counter.
 * Accept rejects repeats, counters too far behind the newest and counters at or past the limit;
 * Reset empties the window.
 */
#include "wg/replay.h"

namespace zorlin::wg {

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > newest_) {
    // Clear the words the window slides over, at most the whole ring.
    const std::uint64_t from = newest_ / kWordBits;
    const std::uint64_t span = counter / kWordBits - from;
    // A jump longer than the whole ring clears each word only once.
    for (std::uint64_t i = 1; i <= span && i <= kWords; ++i) bits_[(from + i) % kWords] = 0;
    newest_ = counter;
  } else if (newest_ - counter > kSize) {
    return false;
  }
  std::uint64_t& word = bits_[(counter / kWordBits) % kWords];
  const std::uint64_t bit = std::uint64_t{1} << (counter % kWordBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  bits_ = {};
  newest_ = 0;
}

}  // namespace zorlin::wg
