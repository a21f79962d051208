// Start-up from the cluster client on (after the command line, the host name
// and the namespace are known): the cluster client, the driver connection and
// its checks, the volume modifier, the diagnostics server, the controller
// factory, the leadership follower and the Lease watch. Every failure on the
// way ends the process with a fatal line (status 255). Run by the entry task;
// it never returns.
#pragma once

#include "cmd/options.h"
#include "cmd/startup.h"

namespace corvane::cmd {

[[noreturn]] void Run(const Settings& settings, const Identity& identity);

}  // namespace corvane::cmd
