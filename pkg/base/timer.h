// Timer runs functions when a clock reaches their times. It owns one thread,
// started with the timer and stopped (and joined) when the timer is
// destroyed; the thread waits through Clock::WaitUntil, so under a test's
// clock a step past a function's time runs it. Functions run on that thread
// without the timer's lock held, one at a time. All methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/clock.h"

namespace corvane::base {

class Timer {
 public:
  explicit Timer(const Clock& clock);
  // Stops the thread; functions not yet run never run. May be called from
  // a function running on the timer's own thread.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Clock& clock() const { return clock_; }

  // Runs `fn` once the clock reaches `when` (at the next turn when it has
  // already). Returns an id for Cancel, never 0.
  uint64_t Schedule(Clock::TimePoint when, std::function<void()> fn);
  // Drops a function that has not started. It does not wait for one that is
  // running.
  void Cancel(uint64_t id);

  struct Shared;

 private:
  const Clock& clock_;
  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace corvane::base
