#pragma once

// Whether one network interface is administratively up and its MTU, and each change of either,
// from the kernel's routing messages. The device starts and stops with its interface's link
// state and pads packets to no more than its MTU.
//
//   auto watch = LinkWatch::Open("wg0");
//   bool up = watch->Up();           // the state when opened
//   auto change = watch->Wait();     // the next state; nullopt after Shutdown

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace zorlin::wg {

struct LinkState {
  bool up = false;
  std::uint32_t mtu = 0;
  bool operator==(const LinkState&) const = default;
};

class LinkWatch {
public:
  // Subscribes before it reads the current state, so no change falls between the two.
  static util::Result<std::unique_ptr<LinkWatch>> Open(const std::string& interface);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  bool Up() const noexcept { return state_.up; }
  std::uint32_t Mtu() const noexcept { return state_.mtu; }
  // Waits until the interface's up state or MTU differs from the last one seen and returns
  // both; nullopt once Shutdown was called, or when the interface is gone (which ends its device
  // anyway).
  util::Result<std::optional<LinkState>> Wait();
  // Makes a waiting Wait return nullopt, now and from then on. Any thread.
  void Shutdown() noexcept;

private:
  LinkWatch(int fd, int wake, int index, LinkState state)
      : fd_(fd), wake_(wake), index_(index), state_(state) {}

  const int fd_;
  const int wake_;
  const int index_;
  LinkState state_;
};

}  // namespace zorlin::wg
