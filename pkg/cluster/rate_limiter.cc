#include "pkg/cluster/rate_limiter.h"

#include <algorithm>
#include <condition_variable>

namespace corvane::cluster {

TokenBucket::TokenBucket(float qps, int burst, base::Clock& clock)
    : qps_(qps), burst_(std::max(burst, 1)), clock_(clock), tokens_(burst_), last_(clock.Now()) {}

std::chrono::nanoseconds TokenBucket::Reserve() {
  if (qps_ <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_.Now();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * double(qps_));
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // The debt is paid off at the steady rate; the qps is a 32-bit float and
  // is used as such (0.1 is 0.100000001490116...).
  return std::chrono::nanoseconds(int64_t(-tokens_ / double(qps_) * 1e9 + 0.5));
}

base::Error TokenBucket::Wait(const base::Context& ctx) {
  auto delay = Reserve();
  if (delay.count() <= 0) return ctx.Err();
  auto until = clock_.Now() + delay;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t id = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  });
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(mu);
    while (clock_.Now() < until) {
      if ((err = ctx.Err())) break;
      // Deadlines of the context are seen within this slice.
      auto slice = std::min(until, clock_.Now() + std::chrono::milliseconds(100));
      clock_.WaitUntil(cv, lock, slice);
    }
  }
  ctx.RemoveCallback(id);
  return err;
}

}  // namespace corvane::cluster
