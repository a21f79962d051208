#include "pkg/base/mutex.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

// A clock whose time moves only when the test says so; like the shared fake
// clocks, its WaitUntil lets go of the caller's lock while it waits.
class steppedClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(now_.load()); }
  std::chrono::system_clock::time_point WallNow() const override { return {}; }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) const override {
    if (Now() >= until) return;
    cv.wait_for(lock, 1ms);
  }
  void Sleep(std::chrono::nanoseconds) const override {}
  void Step(std::chrono::nanoseconds d) { now_ = now_.load() + d; }

 private:
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
};

struct waiter {
  Mutex mu;
  CondVar cv;
  bool ready GUARDED_BY(mu) = false;
};

// Each way of waiting returns with the lock held and leaves it usable: the
// waiter's MutexLock unlocks it once, and the next Lock succeeds.
TEST(CondVarTest, EveryWaitReturnsHoldingTheLock) {
  enum class kind { kWait, kWaitFor, kClock };
  for (kind k : {kind::kWait, kind::kWaitFor, kind::kClock}) {
    SCOPED_TRACE(static_cast<int>(k));
    steppedClock clock;
    const Clock::TimePoint due = clock.Now() + 1s;
    waiter w;
    std::thread t([&] {
      MutexLock l(w.mu);
      while (!w.ready) {
        if (k == kind::kWait) w.cv.Wait(w.mu);
        if (k == kind::kWaitFor) w.cv.WaitFor(w.mu, 10s);
        if (k == kind::kClock) {
          w.cv.WaitUntil(w.mu, clock, due);
          if (clock.Now() >= due) break;
        }
      }
    });
    if (k == kind::kClock) {
      clock.Step(1s);
    } else {
      MutexLock l(w.mu);
      w.ready = true;
      w.cv.SignalAll();
    }
    t.join();
    MutexLock l(w.mu);  // not left locked by the waiter
  }
}

TEST(CondVarTest, WaitUntilReportsTheDeadline) {
  waiter w;
  MutexLock l(w.mu);
  EXPECT_FALSE(w.cv.WaitUntil(w.mu, std::chrono::steady_clock::now() + 5ms));
}

}  // namespace
}  // namespace corvane::base
