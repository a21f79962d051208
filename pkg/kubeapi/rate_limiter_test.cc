// The token bucket's wait against the caller's context.
#include "pkg/kubeapi/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/wait.h"

namespace corvane::kube {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketWaitTest, EndsWithTheContext) {
  fakes::FakeClock clock;
  TokenBucket bucket(0.1f, 1, clock);  // a token every 10 s
  ASSERT_FALSE(bucket.Wait(base::Context::Background()));

  // A done context takes no token.
  auto [done, cancelDone] = base::Context::WithCancel(base::Context::Background());
  cancelDone();
  EXPECT_TRUE(bucket.Wait(done).Is(base::kContextDomain, base::kCanceled));
  EXPECT_NEAR(std::chrono::duration<double>(bucket.Reserve()).count(), 10, 1e-5);

  // A token due after the deadline is not waited for, nor taken.
  auto [shortCtx, cancelShort] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto start = std::chrono::steady_clock::now();
  base::Error err = bucket.Wait(shortCtx);
  EXPECT_TRUE(err.Is(base::kContextDomain, base::kDeadlineExceeded)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancelShort();

  // A cancel during the wait ends it at once, not at the clock's next tick.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return bucket.Wait(ctx); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().Is(base::kContextDomain, base::kCanceled));
}

// Overwrites the stack below the caller's frame, where a returned call's
// locals were.
__attribute__((noinline)) void ClobberStack() {
  volatile char junk[64 * 1024];
  memset(const_cast<char*>(junk), 0xff, sizeof junk);
}

// The context runs its cancel callbacks after releasing its own lock, so a
// waiter can see the cancellation and return before its callback runs. The
// callback must then not touch the waiter's (gone) stack: here it would
// lock a mutex made of 0xff bytes and hang. (The sanitizers do not see this
// one: the mutex is touched only inside the uninstrumented pthread calls.)
TEST(TokenBucketWaitTest, CancelCallbackOutlivesTheWaiter) {
  fakes::FakeClock clock;
  TokenBucket bucket(0.001f, 1, clock);
  ASSERT_FALSE(bucket.Wait(base::Context::Background()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Runs first and holds the canceller back until the waiter is gone.
  std::promise<void> waiterGone;
  auto gone = waiterGone.get_future();
  ctx.OnCancel([&] { gone.wait_for(5s); });

  std::promise<void> finished;
  auto cancelled = finished.get_future();
  std::atomic<bool> returned{false};
  std::thread waiter([&, ctx = ctx] {
    EXPECT_TRUE(bucket.Wait(ctx).Is(base::kContextDomain, base::kCanceled));
    returned = true;
    ClobberStack();
    waiterGone.set_value();
    cancelled.wait_for(10s);  // keeps the thread (and its stack) alive
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  std::thread canceller([&, cancel = cancel] {
    cancel();
    finished.set_value();
  });
  // The waiter sees the cancellation at the end of its time slice, while
  // the first callback still holds the canceller back.
  EXPECT_TRUE(fakes::Eventually([&] {
    if (returned) return true;
    clock.Step(100ms);
    return returned.load();
  }));
  waiter.join();
  if (cancelled.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancel callback hangs on the returned waiter's stack";
    canceller.detach();
    return;
  }
  canceller.join();
}

}  // namespace
}  // namespace corvane::kube
