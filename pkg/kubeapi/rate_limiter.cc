#include "pkg/kubeapi/rate_limiter.h"

#include <algorithm>
#include <memory>

#include "pkg/base/format.h"

namespace corvane::kube {

TokenBucket::TokenBucket(float qps, int burst, base::Clock& clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(clock), tokens_(burst_), last_(clock.Now()) {}

std::chrono::nanoseconds TokenBucket::Reserve() {
  std::chrono::nanoseconds delay;
  TryReserve(std::nullopt, &delay);
  return delay;
}

bool TokenBucket::TryReserve(std::optional<std::chrono::nanoseconds> limit,
                             std::chrono::nanoseconds* delay) {
  *delay = std::chrono::nanoseconds(0);
  if (qps_ <= 0) return true;
  base::MutexLock lock(mu_);
  auto now = clock_.Now();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * double(qps_));
    last_ = now;
  }
  double left = tokens_ - 1;
  // The debt is paid off at the steady rate; the qps is a 32-bit float and
  // is used as such (0.1 is 0.100000001490116...).
  if (left < 0) *delay = std::chrono::nanoseconds(int64_t(-left / double(qps_) * 1e9 + 0.5));
  if (limit && *delay > *limit) return false;
  tokens_ = left;
  return true;
}

base::Error TokenBucket::Wait(const base::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  // A token that would come after the caller's deadline is not taken: the
  // caller fails now instead of waiting for nothing.
  std::optional<std::chrono::nanoseconds> limit;
  if (auto dl = ctx.Deadline()) limit = *dl - std::chrono::steady_clock::now();
  std::chrono::nanoseconds delay;
  if (!TryReserve(limit, &delay))
    return base::Error::Wrap(
        base::Error::DeadlineExceeded(),
        base::Sprintf("client rate limiter: waiting %s for a token would exceed the deadline",
                      base::FormatDuration(delay)));
  if (delay.count() <= 0) return {};
  auto until = clock_.Now() + delay;

  // The context may run the callback after this call has returned (its
  // Cancel runs callbacks outside its own lock, so RemoveCallback can miss
  // one that is about to run): what the callback touches is owned jointly.
  struct waiter {
    base::Mutex mu;
    base::CondVar cv;
  };
  auto w = std::make_shared<waiter>();
  uint64_t id = ctx.OnCancel([w] {
    base::MutexLock l(w->mu);
    w->cv.SignalAll();
  });
  base::Error err;
  {
    base::MutexLock lock(w->mu);
    while (clock_.Now() < until) {
      if ((err = ctx.Err())) break;
      // Deadlines of the context are seen within this slice.
      auto slice = std::min(until, clock_.Now() + std::chrono::milliseconds(100));
      w->cv.WaitUntil(w->mu, clock_, slice);
    }
  }
  ctx.RemoveCallback(id);
  return err;
}

}  // namespace corvane::kube
