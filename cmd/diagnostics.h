// The diagnostics HTTP server of the running process: the call metrics at
// --metrics-path on --http-endpoint, plain HTTP, every other path answered
// with 404.
#pragma once

#include <string>

#include "pkg/metrics/call_metrics.h"
#include "pkg/httpserver/router.h"

namespace corvane::cmd {

// Registers the metrics handler at `metricsPath` on `router` and starts the
// server task on a thread of its own.
// A path the router cannot take ends the process with a fatal line at once;
// failing to listen or to serve ends it from the server task (status 255).
// `router` and `metrics` must live as long as the process.
void startDiagnostics(const std::string& httpEndpoint, const std::string& metricsPath,
                      httpserver::Router& router, metrics::CallMetrics& metrics);

}  // namespace corvane::cmd
