/*
 * Checks that time on the fake clock moves only when stepped and that blocked threads wake once
 * their time has come. Real threads block on the clock, and the test waits with BlockUntilWaiters
 * before each first step, so the step can't run ahead of them.
 */
#include "tests/fakes/fake_clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/mutex.h"

namespace corvane::fakes {
namespace {

using std::chrono::seconds;

TEST(FakeClockTest, StepMovesBothTimes) {
  FakeClock clock;
  const auto now = clock.Now();
  const auto wall = clock.WallNow();
  clock.Step(seconds(5));
  EXPECT_EQ(clock.Now() - now, seconds(5));
  EXPECT_EQ(clock.WallNow() - wall, seconds(5));
  clock.SetTime(now);  // never backwards
  EXPECT_EQ(clock.Now() - now, seconds(5));
}

TEST(FakeClockTest, SleepersWakeOnlyWhenTheirTimeComes) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::thread shortSleeper([&] { clock.Sleep(seconds(1)); ++woke; });
  std::thread longSleeper([&] { clock.Sleep(seconds(10)); ++woke; });
  // A sleeper fixes its end when it starts; stepping before both are blocked could push an end one
  // second later.
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  EXPECT_EQ(clock.NextWake(), seconds(1));
  clock.Step(seconds(1));
  shortSleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Waiters(), 1);
  // The long sleeper's 10 s minus the 1 s stepped.
  EXPECT_EQ(clock.NextWake(), seconds(9));
  clock.Step(seconds(9));
  longSleeper.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.Waiters(), 0);
  EXPECT_EQ(clock.NextWake(), std::nullopt);
  clock.Sleep(seconds(0));  // returns at once, without blocking
  // The zero-length sleep is counted here but not in Waits, as it never blocked.
  EXPECT_EQ(clock.Sleeps(), 3);
  EXPECT_EQ(clock.Waits(), 2);
}

// Waits go through base::CondVar, which hands the clock the std::mutex
// inside base::Mutex; the clock takes that mutex to wake the waiter.
TEST(FakeClockTest, WaitUntilWithTheCallersConditionVariable) {
  FakeClock clock;
  base::Mutex mu;
  base::CondVar cv;
  bool done = false;
  const auto until = clock.Now() + seconds(3);
  std::thread waiter([&] {
    base::MutexLock l(mu);
    while (clock.Now() < until) cv.WaitUntil(mu, clock, until);
    done = true;
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Step(seconds(2));
  // Only 2 of the 3 seconds have passed, so the waiter is still blocked.
  EXPECT_TRUE(clock.BlockUntilWaiters(1));
  clock.Step(seconds(1));
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(clock.BlockUntilWaiters(1, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace corvane::fakes
