#include "connector/notify.h"

#include <systemd/sd-daemon.h>

namespace zorlin::connector {

// The results are not looked at: a daemon that cannot tell the manager still does its work, and
// a manager that misses READY or the pings acts on that itself.

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

void NotifyAlive() { (void)sd_notify(0, "WATCHDOG=1"); }

std::chrono::microseconds WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace zorlin::connector
