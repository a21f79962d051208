// Clock is the seam through which time-based code reads the time and waits,
// so tests can drive it with a fake clock instead of sleeping. RealClock()
// is the process-wide real clock; it is stateless and thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::base {

class Context;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  // Monotonic time, for delays and time-outs.
  virtual TimePoint Now() const = 0;
  // Wall-clock time, for timestamps shown to users.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until notified or until Now()
  // reaches `until`. Like condition_variable::wait_until, it may return
  // early; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint until) const = 0;
  // Blocks the caller for `d` of this clock's time.
  virtual void Sleep(std::chrono::nanoseconds d) const = 0;
  // Blocks the caller for `d` of this clock's time or until `ctx` ends,
  // whichever comes first; true when `ctx` ended.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  // The same until this clock reaches `until`.
  bool SleepUntil(const Context& ctx, TimePoint until) const;
};

Clock& RealClock();

}  // namespace corvane::base
