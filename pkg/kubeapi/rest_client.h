// The HTTPS implementation of Client over libcurl: verified TLS with the
// configured CA, client certificates, bearer tokens (rotating token files and
// exec plugins included), one token bucket for every request, connections
// reused across requests (multiplexed over HTTP/2), gzip, time-outs for
// everything but watches, watches that another thread can cancel at once,
// and connections that went silent found and replaced within seconds.
// Every transfer runs on the client's one transport thread (transport.h).
// Thread-safe.
#pragma once

#include <chrono>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubeapi/config.h"
#include "pkg/kubeapi/wire.h"

namespace corvane::kube {

struct ClientOptions {
  base::Clock* clock = nullptr;                                       // null: the real clock
  std::chrono::nanoseconds requestTimeout{std::chrono::seconds(60)};  // not for watches
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  int maxRetries = 10;  // of answers 429 (Too Many Requests) that carry Retry-After
  // HTTP/2: a connection from which nothing was read for readIdleTimeout is
  // checked with a request; one that does not answer within pingTimeout is
  // closed, and its streams go on over a new one. A dead connection is
  // found at most 25 s after its last read; a quiet live one is checked
  // once every 15 s.
  std::chrono::nanoseconds readIdleTimeout{std::chrono::seconds(15)};
  std::chrono::nanoseconds pingTimeout{std::chrono::seconds(10)};
  // A watch (with bookmarks, which the server sends at least every minute)
  // that receives nothing for this long ends, whatever the protocol.
  std::chrono::nanoseconds watchReadIdleTimeout{std::chrono::seconds(80)};
  // Unacknowledged data for this long ends a connection (TCP_USER_TIMEOUT).
  std::chrono::nanoseconds tcpUserTimeout{std::chrono::seconds(30)};
};

base::Error NewClient(const RestConfig& config, ClientPtr* out);
base::Error NewClient(const RestConfig& config, const ClientOptions& options, ClientPtr* out);

}  // namespace corvane::kube
