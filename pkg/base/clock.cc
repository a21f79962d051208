#include "pkg/base/clock.h"

#include <thread>

#include "pkg/base/context.h"

namespace corvane::base {

bool Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  return SleepUntil(ctx, Now() + d);
}

bool Clock::SleepUntil(const Context& ctx, TimePoint until) const {
  // A child on this clock: its wait ends at this clock's time, or with
  // `ctx`, whose cancellation reaches the child.
  auto [c, cancel] = Context::WithClock(ctx, *this);
  c.WaitUntil(until);
  cancel();
  return ctx.Done();
}

namespace {

class realClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) const override {
    cv.wait_until(lock, until);
  }
  void Sleep(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& RealClock() {
  static realClock* clock = new realClock();
  return *clock;
}

}  // namespace corvane::base
