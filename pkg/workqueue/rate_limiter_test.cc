/*
 * Checks the delays and failure counts of the exponential back-off through the RateLimiter
 * interface. Each test builds its own limiter, since When both returns a delay and raises the
 * key's count, so the order of calls decides each expected value.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/workqueue/rate_limiter.h"

namespace corvane::workqueue {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ItemExponentialFailureRateLimiterTest, DefaultSequenceAndReset) {
  auto limiter = NewItemExponentialFailureRateLimiter(seconds(1), std::chrono::minutes(5));
  // Seconds: 1 × 2^8 is 256, and the next step, 512, is cut to the cap of 300.
  const int64_t want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limiter->When("ns/a"), seconds(want[i]));
    EXPECT_EQ(limiter->NumRequeues("ns/a"), i + 1);
  }
  // Other keys keep their own count.
  EXPECT_EQ(limiter->When("ns/b"), seconds(1));
  limiter->Forget("ns/a");
  EXPECT_EQ(limiter->NumRequeues("ns/a"), 0);
  EXPECT_EQ(limiter->When("ns/a"), seconds(1));
  // The second failure of "ns/b": forgetting "ns/a" left its count alone.
  EXPECT_EQ(limiter->When("ns/b"), seconds(2));
}

TEST(ItemExponentialFailureRateLimiterTest, HugeFailureCountsReturnTheCap) {
  struct {
    const char* name;
    nanoseconds base;
    nanoseconds max;
  } cases[] = {
      {"default", seconds(1), std::chrono::minutes(5)},
      // A cap above what int64 nanoseconds can come near: the int64 limit caps.
      {"max cap", milliseconds(5), nanoseconds::max()},
      {"one ns base", nanoseconds(1), hours(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = NewItemExponentialFailureRateLimiter(c.base, c.max);
    nanoseconds prev(0);
    // Enough failures for 2^n to exceed even a double, which happens at n = 1024. With the 5 ms
    // base the int64 range is passed much earlier, at n = 41.
    for (int i = 0; i < 2000; ++i) {
      const nanoseconds d = limiter->When("k");
      // An overflowed delay would show up as negative or as a drop.
      ASSERT_GT(d.count(), 0) << "failure " << i;
      ASSERT_GE(d, prev) << "failure " << i;
      ASSERT_LE(d, c.max) << "failure " << i;
      prev = d;
    }
    EXPECT_EQ(prev, c.max);
  }
}

TEST(ItemExponentialFailureRateLimiterTest, ConcurrentCallersCountEveryFailure) {
  auto limiter = NewItemExponentialFailureRateLimiter(milliseconds(1), seconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) limiter->When("k");
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 500 calls; a lost update would leave fewer.
  EXPECT_EQ(limiter->NumRequeues("k"), 4000);
}

}  // namespace
}  // namespace corvane::workqueue
