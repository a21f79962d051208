// CallMetrics measures every call to the CSI driver: one observation of
// its duration per call in the histogram "csi_sidecar_operations_seconds",
// labelled with the driver name, the gRPC method and the call's outcome,
// next to the gauge "process_start_time_seconds". It keeps a registry of
// its own, so a scrape shows exactly these two families, and serves them on
// the diagnostics server's router.
//
// All methods are thread-safe.
#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/metrics/call_recorder.h"
#include "pkg/metrics/metrics_handler.h"
#include "pkg/httpserver/router.h"

namespace corvane::metrics {

inline constexpr std::string_view kOperationsSubsystem = "csi_sidecar";
inline constexpr std::string_view kOperationsName = "operations_seconds";
inline constexpr std::string_view kOperationsHelp =
    "Container Storage Interface operation duration with gRPC error code status total";
inline constexpr std::string_view kStartTimeName = "process_start_time_seconds";
inline constexpr std::string_view kStartTimeHelp =
    "Start time of the process since unix epoch in seconds.";
inline constexpr std::string_view kStabilityAlpha = "ALPHA";

inline constexpr std::string_view kDriverNameLabel = "driver_name";
inline constexpr std::string_view kMethodNameLabel = "method_name";
inline constexpr std::string_view kStatusCodeLabel = "grpc_status_code";

// The driver name label of calls made before the name is known.
inline constexpr std::string_view kUnknownDriverName = "unknown-driver";
// The status label of a failure that carries no gRPC status.
inline constexpr std::string_view kNonGrpcStatus = "unknown-non-grpc";

// The upper bounds, in seconds, of the operation histogram's buckets.
const std::vector<double>& OperationBuckets();

// A metric name from its namespace, subsystem and name: the non-empty ones
// joined by "_".
std::string BuildMetricName(std::string_view ns, std::string_view subsystem, std::string_view name);

// The help text as served: the stability level in brackets, a space, the
// stored help.
std::string StableHelp(std::string_view level, std::string_view help);

// The grpc_status_code label of a call that ended with `err`: "OK" without
// error, the name of the gRPC status code when the error carries one,
// "unknown-non-grpc" otherwise.
std::string StatusLabel(const base::Error& err);

// Reads the process start time in seconds since the epoch.
using StartTimeReader = std::function<base::Error(double* seconds)>;

class CallMetrics : public CallRecorder, public std::enable_shared_from_this<CallMetrics> {
 public:
  // Use NewCallMetrics.
  CallMetrics(std::string_view driverName, double start_time);

  // Sets the driver name label of calls recorded from now on;
  // "unknown-driver" when `name` is empty.
  void UseDriverName(std::string_view name) EXCLUDES(mu_);
  // The driver name label that calls recorded now get.
  std::string DriverName() const EXCLUDES(mu_);

  // Adds one observation of `duration`, in seconds, under the labels
  // (driver name, method, StatusLabel(err)).
  void RecordCall(std::string_view method, const base::Error& err,
                  std::chrono::nanoseconds duration) override EXCLUDES(mu_);

  // Registers on `router` a handler for `path` that serves the registry.
  // Fails when the router cannot take the path.
  base::Error ServeMetrics(httpserver::Router& router, std::string_view path);

  // Collects the registry: families sorted by name, series by label values.
  Gathered Gather() const;

 private:
  // The series of `key`, made with these label values when it is new.
  prometheus::Histogram& Series(const std::string& key, const std::string& driver,
                                std::string_view method, std::string_view status)
      EXCLUDES(mu_);

  // Constant after construction.
  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Histogram>* operations_;

  // State below is protected by mu_. Series are never removed, so a
  // pointer handed out stays valid; observing needs no lock.
  mutable base::SharedMutex mu_;
  std::string driver_name_ GUARDED_BY(mu_);
  std::unordered_map<std::string, prometheus::Histogram*> series_ GUARDED_BY(mu_);
};

// Creates the call metrics with the process start time read from /proc,
// or, when it cannot be read, the current time in whole seconds (after the
// error line "Could not get process start time, ...").
std::shared_ptr<CallMetrics> NewCallMetrics(std::string_view driverName);
// The same with the start time from `read_start_time`.
std::shared_ptr<CallMetrics> NewCallMetrics(std::string_view driverName,
                                            const StartTimeReader& read_start_time);

}  // namespace corvane::metrics
