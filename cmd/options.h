// The command line of corvane: its own settings and the logger's options on
// one Go-style command line. Settings are a plain value, complete after
// parsing and read-only from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "pkg/log/options.h"
#include "pkg/base/error.h"

namespace corvane::cmd {

struct Settings {
  // Cluster client: a kubeconfig file and/or an API server URL, else the
  // in-cluster configuration; and the request rate limits.
  std::string clientConfigUrl;
  std::string kubeConfig;
  double kubeAPIQPS = 5;
  int64_t kubeAPIBurst = 10;
  // Resync of every watch cache, and the lease timeout of the follower.
  std::chrono::nanoseconds resyncPeriod = std::chrono::minutes(10);
  int64_t workers = 10;
  std::string csiAddress = "/run/csi/socket";
  // Deadline for connecting to the driver, the driver-name query and each
  // modification call.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  bool showVersion = false;
  // Base and ceiling of the per-claim back-off.
  std::chrono::nanoseconds retryIntervalStart = std::chrono::seconds(1);
  std::chrono::nanoseconds retryIntervalMax = std::chrono::minutes(5);
  // Accepted and checked for compatibility with the resizer's command line;
  // corvane follows the resizer's election and takes no part in it.
  bool enableLeaderElection = false;
  std::string leaderElectionNamespace;
  std::chrono::nanoseconds leaderElectionLeaseDuration = std::chrono::seconds(15);
  std::chrono::nanoseconds leaderElectionRenewDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds leaderElectionRetryPeriod = std::chrono::seconds(5);
  // The diagnostics server; empty endpoint: no server.
  std::string httpEndpoint;
  std::string metricsPath = "/metrics";
};

using ExitFunc = std::function<void(int status)>;

// Resets *settings and *log_options to their defaults, defines every option,
// turns --logtostderr on (a false on the command line still wins) and parses
// argv[1..]. A bad command line writes its error and the usage listing to
// `err` and calls exit(2); -h/-help writes the usage listing and calls
// exit(0). When `exit` returns, the error is returned (for tests).
base::Error ParseCommandLine(int argc, const char* const* argv, Settings* settings,
                             log::Options* log_options, std::ostream& err, const ExitFunc& exit);

}  // namespace corvane::cmd
