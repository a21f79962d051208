// TokenBucket throttles the requests of one API client: it holds up to
// `burst` tokens, gains `qps` tokens per second, and every request takes one,
// waiting for it when none is left. Thread-safe; waiters are served in the
// order in which they asked.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace corvane::kube {

class TokenBucket {
 public:
  // `qps` <= 0 means no limit. A burst below 1 counts as 1. The bucket
  // starts full.
  TokenBucket(float qps, int burst, base::Clock& clock);

  // Takes a token and says how long its holder has to wait before using it
  // (zero when one was at hand). The reservation is final.
  std::chrono::nanoseconds Reserve() EXCLUDES(mu_);

  // Takes a token and waits for it. Returns the context's error at once when
  // `ctx` is already done (no token taken), an error without waiting when
  // the token would come after `ctx`'s deadline (no token taken), and the
  // context's error as soon as `ctx` ends during the wait (the token is
  // spent then).
  base::Error Wait(const base::Context& ctx) EXCLUDES(mu_);

  float qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  // Takes a token unless the wait for it would exceed `limit`; `*delay` is
  // that wait either way.
  bool TryReserve(std::optional<std::chrono::nanoseconds> limit, std::chrono::nanoseconds* delay)
      EXCLUDES(mu_);

  // Constant after construction.
  const float qps_;
  const int burst_;
  base::Clock& clock_;
  // State below is protected by mu_.
  base::Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  base::Clock::TimePoint last_ GUARDED_BY(mu_);
};

}  // namespace corvane::kube
