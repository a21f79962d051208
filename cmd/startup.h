// The first steps of start-up after the command line: the version and
// leader-election notices, then the lease identity (the host name) and the
// pod's namespace. A missing one ends the process with a fatal line
// (status 255). Run by the entry task alone.
#pragma once

#include <string>

#include "cmd/platform.h"

namespace corvane::cmd {

struct Identity {
  std::string leaseIdentity;  // the host name, compared with the Lease holder
  std::string podNamespace;   // where the resizer's Lease is watched
};

// Logs "Version : <version>" and the notice that the resizer must run the
// election.
void LogStart();

// Reads the host name, then POD_NAMESPACE (empty counts as unset); a fatal
// line and exit status 255 when either is missing, the host name checked
// first.
Identity ReadIdentity(const Platform& platform);

}  // namespace corvane::cmd
