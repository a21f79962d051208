// Fuzzes what a scraper controls on the diagnostics server: the Accept and
// Accept-Encoding headers (format negotiation) and the request's method,
// path and headers as the router sees them.
#include <string>

#include "fuzz/fuzz_check.h"
#include "pkg/metrics/exposition.h"
#include "pkg/httpserver/router.h"

namespace corvane::metrics {
namespace {

using httpserver::Router;
using httpserver::HttpRequest;
using httpserver::HttpResponse;
using httpserver::kNotFoundBody;

// The router of a small server, built once: an exact path, a subtree and a
// longer subtree inside it.
const Router& TestRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    auto answer = [](std::string body) {
      return [body](const HttpRequest&, HttpResponse& resp) { resp.body = body; };
    };
    (void)r->Handle("/metrics", answer("metrics"));
    (void)r->Handle("/debug/", answer("debug"));
    (void)r->Handle("/debug/pprof/", answer("pprof"));
    return r;
  }();
  return *router;
}

void Check(const HttpRequest& req, const HttpResponse& resp) {
  const std::string& p = req.path;
  std::string want = p == "/metrics"                ? "metrics"
                     : p.starts_with("/debug/pprof/") ? "pprof"
                     : p.starts_with("/debug/")       ? "debug"
                                                      : std::string(kNotFoundBody);
  FUZZ_CHECK(resp.body == want, "path " + p + " answered " + resp.body);
  if (want == kNotFoundBody) FUZZ_CHECK(resp.status == 404, p);
}

}  // namespace
}  // namespace corvane::metrics

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::metrics;
  corvane::fuzz::Fields in(data, size);
  std::string accept(in.Text());
  std::string encoding(in.Text());
  Format f = Negotiate(accept);
  FUZZ_CHECK(!ContentType(f).empty(), accept);
  (void)GzipAccepted(encoding);

  HttpRequest req;
  req.method = std::string(in.Text());
  req.path = std::string(in.Text());
  while (!in.empty()) {
    std::string line(in.Text());
    auto colon = line.find(':');
    req.headers.emplace(line.substr(0, colon),
                        colon == std::string::npos ? "" : line.substr(colon + 1));
  }
  (void)req.Header("accept");
  HttpResponse resp;
  TestRouter().ServeHttp(req, resp);
  Check(req, resp);
  resp.SetHeader("content-type", "text/plain");
  FUZZ_CHECK(resp.Header("Content-Type") == "text/plain", "SetHeader");
  return 0;
}
