#pragma once

// The service manager's notification protocol: readiness, shutdown and liveness. Every call
// does nothing when no manager listens (no NOTIFY_SOCKET in the environment), as when the daemon
// is started from a shell; a manager that stopped listening does not disturb the daemon either.

#include <chrono>

namespace zorlin::connector {

// The configuration is loaded and the tasks run.
void NotifyReady();

// The shutdown has begun; the teardown follows.
void NotifyStopping();

// The poll loop is alive. A manager that watches restarts the daemon when these stop.
void NotifyAlive();

// How often the manager wants NotifyAlive at the latest; zero when it does not watch this
// process.
std::chrono::microseconds WatchdogTimeout();

}  // namespace zorlin::connector
