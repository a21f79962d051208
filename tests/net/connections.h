// Counting a process's TCP connections, for tests and benchmarks that check
// how many connections a client holds to a server. Thread-safe (no state).
#pragma once

#include <sys/types.h>

namespace corvane::testnet {

// Established TCP connections of process `pid` to `port` (any address), found
// by matching its socket descriptors (/proc/PID/fd) with /proc/PID/net/tcp
// and tcp6.
int TcpConnections(pid_t pid, int port);

}  // namespace corvane::testnet
