// The HTTPS implementation of Client over libcurl: verified TLS with the
// configured CA, client certificates, bearer tokens (rotating token files and
// exec plugins included), one token bucket for every request, connections
// reused across requests, gzip, time-outs for everything but watches, and
// watches that another thread can cancel at once. Thread-safe.
#pragma once

#include <chrono>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/cluster/client.h"
#include "pkg/cluster/config.h"
#include "pkg/cluster/wire.h"

namespace corvane::cluster {

struct ClientOptions {
  base::Clock* clock = nullptr;                                       // null: the real clock
  std::chrono::nanoseconds requestTimeout{std::chrono::seconds(60)};  // not for watches
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  int maxRetries = 10;  // of answers 429 (Too Many Requests) that carry Retry-After
};

base::Error NewClient(const RestConfig& config, ClientPtr* out);
base::Error NewClient(const RestConfig& config, const ClientOptions& options, ClientPtr* out);

}  // namespace corvane::cluster
