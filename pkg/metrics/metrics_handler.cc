/*
 * Builds a handler that gathers afresh for each request, encodes the families in the negotiated
 * format and, where the client accepts it, replaces the body with its gzip form.
 */
#include "pkg/metrics/metrics_handler.h"

#include <string>
#include <utility>

#include "pkg/metrics/exposition.h"

namespace corvane::metrics {

httpserver::HttpHandler MetricsHandler(Gatherer gather) {
  return [gather = std::move(gather)](const httpserver::HttpRequest& req,
                                      httpserver::HttpResponse& resp) {
    Gathered gathered = gather();
    // An error that comes with at least one family falls through to a 200 response, which does not
    // mention the error.
    if (gathered.err && gathered.families.empty()) {
      resp.status = 500;
      resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
      resp.SetHeader("X-Content-Type-Options", "nosniff");
      resp.body = std::string(kServeErrorPrefix) + "\n\n" + gathered.err.message();
      return;
    }
    Format format = Negotiate(req.Header("Accept"));
    resp.status = 200;
    resp.SetHeader("Content-Type", std::string(ContentType(format)));
    resp.body = Encode(gathered.families, format);
    if (GzipAccepted(req.Header("Accept-Encoding"))) {
      std::string compressed;
      // Should compression fail, the scraper still gets the plain body.
      if (!Gzip(resp.body, &compressed)) {
        resp.body = std::move(compressed);
        // Set only once the compressed bytes have replaced the body, so header and bytes agree.
        resp.SetHeader("Content-Encoding", "gzip");
      }
    }
  };
}

}  // namespace corvane::metrics
