#pragma once

// Whether one network interface is administratively up, and each change of it, from the
// kernel's routing messages. The device starts and stops with its interface's link state.
//
//   auto watch = LinkWatch::Open("wg0");
//   bool up = watch->Up();           // the state when opened
//   auto change = watch->Wait();     // the next state; nullopt after Shutdown

#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace zorlin::wg {

class LinkWatch {
public:
  // Subscribes before it reads the current state, so no change falls between the two.
  static util::Result<std::unique_ptr<LinkWatch>> Open(const std::string& interface);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  bool Up() const noexcept { return up_; }
  // Waits until the interface's up state differs from the last one seen and returns it; nullopt
  // once Shutdown was called, or when the interface is gone (which ends its device anyway).
  util::Result<std::optional<bool>> Wait();
  // Makes a waiting Wait return nullopt, now and from then on. Any thread.
  void Shutdown() noexcept;

private:
  LinkWatch(int fd, int wake, int index, bool up) : fd_(fd), wake_(wake), index_(index), up_(up) {}

  const int fd_;
  const int wake_;
  const int index_;
  bool up_;
};

}  // namespace zorlin::wg
