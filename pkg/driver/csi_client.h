// The driver client: corvane's only path to the CSI driver. New opens one
// gRPC connection to the driver's Unix socket, waits until the driver reports
// ready, and returns a Client. Every call is written to the call log (at
// verbosity 5) and handed to the call recorder. Once established, the
// connection is never re-opened: the first call after the driver went away
// writes the termination message and ends the process with status 1.
// A Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/metrics/call_recorder.h"

namespace corvane::driver {

using StringMap = std::map<std::string, std::string>;

class Client {
 public:
  virtual ~Client() = default;

  // Closes the connection; later calls fail. Nothing calls it during normal
  // operation.
  virtual void CloseConnection() = 0;
  // Asks the driver for its name (CSI GetPluginInfo) under `ctx`. Returns the
  // call's error unchanged, or "driver name is empty".
  virtual base::Error GetDriverName(const base::Context& ctx, std::string* name) = 0;
  // Sends one ModifyVolumeProperties call for the volume `volume_id` under
  // `ctx`. Returns the call's error unchanged ("rpc error: code = ... desc =
  // ...", classified in base::kGrpcDomain with the status code).
  virtual base::Error Modify(const base::Context& ctx, const std::string& volume_id,
                             const StringMap& params, const StringMap& req_context) = 0;
  // Returns no error when the driver serves the modification service, the
  // call's error (such as Unimplemented) when it does not.
  virtual base::Error SupportsVolumeModification(const base::Context& ctx) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

// Back-off between connection attempts: the first attempt gets `base`, later
// ones min(base * multiplier^n, max) spread evenly by +-jitter.
struct Backoff {
  std::chrono::nanoseconds base = std::chrono::seconds(1);
  double multiplier = 1.6;
  double jitter = 0.2;
  std::chrono::nanoseconds max = std::chrono::seconds(1);
};

// Settings of the connection. The program uses the defaults; tests shorten
// the waits, point the termination message elsewhere and observe the exit.
struct Options {
  std::string termination_log_path = "/dev/termination-log";
  // Ends the process after a lost connection; the default flushes the log
  // and exits. When a test's action returns, the connection stays closed and
  // calls fail with "connection lost, reconnecting disabled".
  std::function<void(int status)> exit;
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds still_connecting_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(1);
  Backoff backoff;
};

// Connects to the driver at `addr` (an absolute path or "unix://" and a
// path) and waits until it is ready, all within `timeout`, which also limits
// each readiness probe. `recorder` may be null (calls are then not
// measured); it must outlive the client.
base::Error New(std::string_view addr, std::chrono::nanoseconds timeout,
                metrics::CallRecorder* recorder, ClientPtr* client, const Options& options = {});

}  // namespace corvane::driver
