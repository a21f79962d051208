// Writing gathered metric families in the Prometheus exposition formats:
// the text format (version 0.0.4) and the protocol-buffer formats, chosen
// from a scraper's Accept header; and gzip for scrapers that accept it.
// All functions are pure and thread-safe.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace corvane::metrics {

enum class Format {
  kText,              // text/plain; version=0.0.4
  kProtoDelimited,    // length-delimited MetricFamily messages
  kProtoText,         // protocol-buffer text format (for debugging)
  kProtoCompactText,  // the same on one line per family
};

// The format a scraper asks for in its Accept header: the first acceptable
// media range, by quality and then specificity, that names a format
// offered here; the text format when none does. Ranges with q=0 are not
// acceptable.
Format Negotiate(std::string_view accept);

// The Content-Type header value of `format`.
std::string_view ContentType(Format format);

// Writes `families` in `format`. Families and series are written in the
// order given; histogram buckets gain the implied infinite bound in text.
std::string Encode(const std::vector<prometheus::MetricFamily>& families, Format format);

// A sample value as the text format writes it: the shortest text that
// reads back exactly, in exponent form outside [1e-4, 1e6) ("0.25",
// "1.7e+09"), or "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double value);

// True when an Accept-Encoding header allows a gzip body.
bool GzipAccepted(std::string_view accept_encoding);

// Compresses `data` into a gzip stream.
base::Error Gzip(std::string_view data, std::string* out);

}  // namespace corvane::metrics
