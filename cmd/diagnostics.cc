#include "cmd/diagnostics.h"

#include <thread>

#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"
#include "pkg/metrics/http_server.h"

namespace corvane::cmd {

void startDiagnostics(const std::string& httpEndpoint, const std::string& metricsPath,
                      metrics::Router& router, metrics::CallMetrics& metrics,
                      const std::string& driverName) {
  if (base::Error err = metrics.ServeMetrics(router, metricsPath)) {
    CLOG_FATAL("Cannot serve metrics at path %q on the HTTP server at %q: %v", metricsPath,
               httpEndpoint, err);
  }
  metrics.UseDriverName(driverName);
  // The server task ends only by ending the process.
  std::thread([httpEndpoint, metricsPath, &router] {
    base::SetThreadName("diag-http");
    metrics::ServeDiagnostics(httpEndpoint, metricsPath, router);
  }).detach();
}

}  // namespace corvane::cmd
