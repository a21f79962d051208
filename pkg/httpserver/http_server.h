// The diagnostics HTTP server: plain HTTP on a TCP address such as ":8080"
// (every interface) or "127.0.0.1:0" (a free port), answering every request
// through a Router. The HTTP library stays inside http_server.cc.
//
// The server is one event loop on the thread that calls Serve: however many
// connections are open, it uses no other thread. What a client can cost it
// is bounded by ServerLimits; a request body is read and dropped as it
// arrives, never stored.
//
// HttpServer is thread-safe: Shutdown may be called from any thread while
// Serve runs. Destroy it only after Serve has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/httpserver/router.h"

namespace corvane::httpserver {

// The host and port of a TCP address "host:port", "[v6-host]:port" or
// ":port"; the port may be a number or a service name ("http").
struct HostPort {
  std::string host;  // "" for every interface
  int port = 0;
};
base::Error SplitHostPort(std::string_view endpoint, HostPort* out);

// What the server lets its clients hold. A scrape needs one connection and
// well under a kilobyte of request header, so the defaults leave ample room
// for every scraper while keeping an unfriendly client's cost small.
struct ServerLimits {
  // Connections open at once; a connection beyond them is closed at accept.
  unsigned maxConnections = 512;
  // Memory of one connection for its request line and headers and its
  // buffers; a request header that does not fit is refused.
  size_t connectionMemory = 16 * 1024;
  // A connection with nothing to send or receive for this long is closed:
  // an idle keep-alive connection, or a request that stalls before it is
  // complete. A response that is being written is never cut by time.
  std::chrono::seconds idleTimeout{120};
};

class HttpServer {
 public:
  // `router` must outlive the server.
  explicit HttpServer(const Router& router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on `endpoint`. Call once, before Serve. An
  // address in use is an error (the socket does not share its port).
  base::Error Listen(std::string_view endpoint);
  // The port listened on (useful with port 0); 0 before Listen succeeded.
  int port() const;

  // Answers requests on the calling thread until Shutdown (then returns no
  // error) or until serving fails (then returns the error).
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

}  // namespace corvane::httpserver
