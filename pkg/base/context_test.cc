#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  ctx.OnCancel([&] { ++called; });
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  t.join();
  EXPECT_EQ(called, 1);
  cancel();
  EXPECT_EQ(called, 1);
}

}  // namespace
}  // namespace corvane::base
