#include "cmd/diagnostics.h"

#include <thread>

#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"
#include "pkg/httpserver/http_server.h"

namespace corvane::cmd {

void startDiagnostics(const std::string& httpEndpoint, const std::string& metricsPath,
                      httpserver::Router& router, metrics::CallMetrics& metrics) {
  if (base::Error err = metrics.ServeMetrics(router, metricsPath)) {
    CLOG_FATAL("Cannot serve metrics at path %q on the HTTP server at %q: %v", metricsPath,
               httpEndpoint, err);
  }
  // The server task ends only by ending the process.
  std::thread([httpEndpoint, metricsPath, &router] {
    base::SetThreadName("diag-http");
    // Last resort: a server that stopped by a fault ends the process like
    // one that failed to serve, with the cause on its fatal line.
    try {
      httpserver::ServeDiagnostics(httpEndpoint, metricsPath, router);
    } catch (const std::exception& e) {
      CLOG_FATAL("HTTP server at %q (metrics path %q) failed: %s", httpEndpoint, metricsPath,
                 e.what());
    }
  }).detach();
}

}  // namespace corvane::cmd
