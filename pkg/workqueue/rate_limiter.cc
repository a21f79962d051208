// The per-key exponential back-off: base × 2^n for the n-th failure of a key,
// computed in floating point so that no failure count can overflow it.
#include "pkg/workqueue/rate_limiter.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "pkg/base/mutex.h"

namespace corvane::workqueue {
namespace {

class itemExponentialFailureRateLimiter : public RateLimiter {
 public:
  itemExponentialFailureRateLimiter(std::chrono::nanoseconds baseDelay,
                                    std::chrono::nanoseconds maxDelay)
      : baseDelay_(baseDelay), maxDelay_(maxDelay) {}

  std::chrono::nanoseconds When(std::string_view key) override {
    int exp;
    {
      base::MutexLock l(mu_);
      int& n = failures_[std::string(key)];
      exp = n;
      if (n < INT_MAX) ++n;
    }
    const double backoff =
        static_cast<double>(baseDelay_.count()) * std::pow(2.0, static_cast<double>(exp));
    // 2^63 itself does not fit in int64, hence >=; inf and NaN fall to the cap too.
    if (!(backoff < static_cast<double>(std::numeric_limits<int64_t>::max()))) return maxDelay_;
    const std::chrono::nanoseconds d(static_cast<int64_t>(backoff));
    return d > maxDelay_ ? maxDelay_ : d;
  }

  void Forget(std::string_view key) override {
    base::MutexLock l(mu_);
    failures_.erase(std::string(key));
  }

  int NumRequeues(std::string_view key) const override {
    base::MutexLock l(mu_);
    auto it = failures_.find(std::string(key));
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  // Constant after construction.
  const std::chrono::nanoseconds baseDelay_;
  const std::chrono::nanoseconds maxDelay_;
  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, int> failures_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<RateLimiter> NewItemExponentialFailureRateLimiter(
    std::chrono::nanoseconds baseDelay, std::chrono::nanoseconds maxDelay) {
  return std::make_unique<itemExponentialFailureRateLimiter>(baseDelay, maxDelay);
}

}  // namespace corvane::workqueue
