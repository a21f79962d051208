// RateLimiter decides how long a failed key waits before its next try; the
// work queue (rate_limiting_queue.h) asks it whenever a key is added rate
// limited. The one kind in the product is the per-key exponential back-off.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace corvane::workqueue {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before the key's next try; raises the key's failure count.
  virtual std::chrono::nanoseconds When(std::string_view key) = 0;
  // Clears the key's failure count.
  virtual void Forget(std::string_view key) = 0;
  virtual int NumRequeues(std::string_view key) const = 0;
};

// The per-key exponential back-off: a key's n-th failure since it was last
// forgotten (counted from 0) waits baseDelay × 2^n, at most `maxDelay`;
// computed in floating point, so no failure count overflows it. The
// controller's back-off: --retry-interval-start and --retry-interval-max.
// Thread-safe.
std::unique_ptr<RateLimiter> NewItemExponentialFailureRateLimiter(std::chrono::nanoseconds baseDelay,
                                                                  std::chrono::nanoseconds maxDelay);

}  // namespace corvane::workqueue
