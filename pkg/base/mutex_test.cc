#include "pkg/base/mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

struct waiter {
  Mutex mu;
  CondVar cv;
  bool ready GUARDED_BY(mu) = false;
};

// Each way of waiting returns with the lock held and leaves it usable: the
// waiter's MutexLock unlocks it once, and the next Lock succeeds. (Waits
// through a clock: tests/fakes/fake_clock_test.cc.)
TEST(CondVarTest, EveryWaitReturnsHoldingTheLock) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    waiter w;
    std::thread t([&] {
      MutexLock l(w.mu);
      while (!w.ready) {
        if (timed) {
          w.cv.WaitFor(w.mu, 10s);
        } else {
          w.cv.Wait(w.mu);
        }
      }
    });
    {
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
