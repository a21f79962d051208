// The HTTP handler that serves a scrape: it gathers metric families,
// writes them in the format the scraper asks for (text unless it asks for
// protocol buffers), and gzips the body when the scraper accepts that.
// The handler is thread-safe when its gatherer is.
#pragma once

#include <prometheus/metric_family.h>

#include <functional>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpserver/router.h"

namespace corvane::metrics {

// What one collection produced: the families, in the order to serve them,
// and the error of the collection, if any (families may still be present).
struct Gathered {
  std::vector<prometheus::MetricFamily> families;
  base::Error err;
};
using Gatherer = std::function<Gathered()>;

inline constexpr std::string_view kServeErrorPrefix =
    "An error has occurred while serving metrics:";

// A handler serving what `gather` collects at each request. A collection
// that fails with nothing collected is answered with status 500 and the
// error; one that fails with some families collected serves those.
httpserver::HttpHandler MetricsHandler(Gatherer gather);

}  // namespace corvane::metrics
