/*
 * Checks how cancellation and deadlines travel through a tree of contexts, first on the real clock
 * with short waits, then on a fake clock that moves only when a test steps it. The fake-clock
 * tests share a fixture whose root reads that clock, and they turn each callback into a future,
 * because deadline callbacks run on the timer's thread. A state read through Err or Done may be
 * asserted straight after a step, while a callback's effect must be waited for first.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/base/timer.h"
#include "tests/fakes/fake_clock.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitUntil(std::chrono::steady_clock::now() + 5ms));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The one-hour timeout is far from expiring, so the error read from the grandchild below can
  // only come from the cancellation.
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(kContextDomain, kCanceled));
  EXPECT_TRUE(grandchild.Err().Is(kContextDomain, kCanceled));
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineExpiresAndIsInherited) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  // One hour is later than the parent's 20ms, so the child takes over the parent's deadline and
  // schedules nothing itself. It ends through the callback it registered on the parent.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(parent.Err().Is(kContextDomain, kDeadlineExceeded));
  cancel_child();
  cancel();
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int called = 0;
  // A plain int is enough although the callback runs on the other thread, because the count is
  // read only after join.
  ctx.OnCancel([&] { ++called; });
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  // Wait can return before the callback has run, since the error is recorded first. Only the join
  // guarantees that the count is 1.
  t.join();
  EXPECT_EQ(called, 1);
  cancel();
  EXPECT_EQ(called, 1);
}

// A context on a fake clock, and a flag per context that its callback sets.
// Callbacks run on the timer's thread: a test waits for them through
// Context::Wait (the cancellation is recorded before they run) and then for
// the flag.
class DeadlineTest : public ::testing::Test {
 protected:
  DeadlineTest() { std::tie(root_, cancel_root_) = Context::WithClock(Context::Background(), clock_); }
  ~DeadlineTest() override { cancel_root_(); }

  // A promise set by `ctx`'s cancel callback.
  std::shared_future<void> Fired(const Context& ctx) {
    // The promise is shared because std::function needs a copyable callable, and because the
    // callback may still be running on the timer's thread after this function has returned.
    auto p = std::make_shared<std::promise<void>>();
    std::shared_future<void> f = p->get_future().share();
    ctx.OnCancel([p] { p->set_value(); });
    return f;
  }
  static bool Ran(const std::shared_future<void>& f) {
    // The limit is real time, so a callback that never runs fails the test instead of hanging it.
    return f.wait_for(10s) == std::future_status::ready;
  }

  // Declared before the root so that it is destroyed after it: contexts keep a pointer to this
  // clock.
  fakes::FakeClock clock_;
  Context root_ = Context::Background();
  CancelFunc cancel_root_;
};

TEST_F(DeadlineTest, PassingTheDeadlineRunsCallbacksOfTheContextAndItsChildren) {
  auto [ctx, cancel] = Context::WithTimeout(root_, 10s);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  auto [later, cancel_later] = Context::WithTimeout(ctx, 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  auto fired = Fired(ctx), child_fired = Fired(child), later_fired = Fired(later);

  clock_.Step(9s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitUntil(clock_.Now()));
  clock_.Step(1s);
  // Holds even if the timer's thread has not run yet, because Err compares the clock with the
  // deadline itself. The Wait calls that follow need the recorded error.
  EXPECT_TRUE(ctx.Err().Is(kContextDomain, kDeadlineExceeded));
  ctx.Wait();
  child.Wait();
  later.Wait();
  EXPECT_TRUE(Ran(fired));
  EXPECT_TRUE(Ran(child_fired));
  EXPECT_TRUE(Ran(later_fired));
  EXPECT_TRUE(child.Err().Is(kContextDomain, kDeadlineExceeded));
  EXPECT_FALSE(root_.Done());
  cancel_later();
  cancel_child();
  cancel();
}

TEST_F(DeadlineTest, ChildDeadlineEndsTheChildOnly) {
  auto [parent, cancel_parent] = Context::WithTimeout(root_, 1h);
  auto [child, cancel_child] = Context::WithTimeout(parent, 5s);
  auto fired = Fired(child);
  clock_.Step(5s);
  child.Wait();
  EXPECT_TRUE(Ran(fired));
  EXPECT_TRUE(child.Err().Is(kContextDomain, kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
  cancel_child();
  cancel_parent();
}

TEST_F(DeadlineTest, CancelBeforeTheDeadlineKeepsCanceled) {
  auto [ctx, cancel] = Context::WithTimeout(root_, 5s);
  int calls = 0;
  ctx.OnCancel([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
  clock_.Step(1h);
  // Err looks at the recorded error before it looks at the clock, so the passed deadline does not
  // replace the cancellation.
  EXPECT_TRUE(ctx.Err().Is(kContextDomain, kCanceled));
  EXPECT_EQ(calls, 1);
}

TEST_F(DeadlineTest, RemovedCallbackDoesNotRunAtTheDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(root_, 5s);
  auto removed = std::make_shared<std::atomic<int>>(0);
  uint64_t id = ctx.OnCancel([removed] { ++*removed; });
  // Registered after the removed callback and so given a higher id. Callbacks run in id order, so
  // once this one has fired, the other would already have counted.
  auto kept = Fired(ctx);
  ctx.RemoveCallback(id);
  clock_.Step(5s);
  EXPECT_TRUE(Ran(kept));
  EXPECT_EQ(*removed, 0);
  cancel();
}

TEST_F(DeadlineTest, DeadlineAlreadyPassedFiresAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(root_, clock_.Now() - 1s);
  EXPECT_TRUE(ctx.Err().Is(kContextDomain, kDeadlineExceeded));
  // Passes whichever comes first: the callback is registered before the timer fires, or OnCancel
  // finds the context done and runs it at once.
  EXPECT_TRUE(Ran(Fired(ctx)));
  cancel();
}

TEST_F(DeadlineTest, DeadlinesBelowAGivenTimerRunOnIt) {
  auto timer = std::make_shared<Timer>(clock_);
  auto [owner, cancel_owner] = Context::WithTimer(root_, timer);
  EXPECT_EQ(&owner.clock(), &clock_);
  auto [first, cancel_first] = Context::WithTimeout(owner, 5s);
  auto [second, cancel_second] = Context::WithTimeout(owner, 10s);
  auto first_fired = Fired(first), second_fired = Fired(second);
  clock_.Step(5s);
  EXPECT_TRUE(Ran(first_fired));
  EXPECT_FALSE(second.Done());
  clock_.Step(5s);
  EXPECT_TRUE(Ran(second_fired));
  EXPECT_FALSE(owner.Done());
  cancel_second();
  cancel_first();
  cancel_owner();
}

}  // namespace
}  // namespace corvane::base
