#pragma once

namespace zorlin::connector {

// The whole life of the process: command line, logging, kernel check, then the stop-net command
// or the daemon. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace zorlin::connector
