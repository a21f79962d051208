// The diagnostics HTTP server: plain HTTP on a TCP address such as ":8080"
// (every interface) or "127.0.0.1:0" (a free port), answering every request
// through a Router. The HTTP library stays inside http_server.cc.
//
// HttpServer is thread-safe: Shutdown may be called from any thread while
// Serve runs. Destroy it only after Serve has returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/metrics/router.h"

namespace corvane::metrics {

// The host and port of a TCP address "host:port", "[v6-host]:port" or
// ":port"; the port may be a number or a service name ("http").
struct HostPort {
  std::string host;  // "" for every interface
  int port = 0;
};
base::Error SplitHostPort(std::string_view endpoint, HostPort* out);

class HttpServer {
 public:
  // `router` must outlive the server.
  explicit HttpServer(const Router& router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on `endpoint`. Call once, before Serve.
  base::Error Listen(std::string_view endpoint);
  // The port listened on (useful with port 0); 0 before Listen succeeded.
  int port() const;

  // Answers requests until Shutdown (then returns no error) or until
  // serving fails (then returns the error).
  base::Error Serve();

  // Stops serving; Serve returns soon after. Idempotent.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `endpoint` and serves `router` until serving fails; returns
// that error (failing to listen included). It never returns otherwise.
base::Error Serve(std::string_view endpoint, const Router& router);

// The diagnostics server task: logs "ServeMux listening at %q", serves
// `router` on `endpoint`, and when that fails ends the process with the
// fatal line that names the endpoint, `metricsPath` and the error.
[[noreturn]] void ServeDiagnostics(std::string_view endpoint, std::string_view metricsPath,
                                   const Router& router);

}  // namespace corvane::metrics
