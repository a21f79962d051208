#include "pkg/workqueue/rate_limiting_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_clock.h"
#include "tests/fakes/wait.h"

namespace corvane::workqueue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class QueueTest : public testing::Test {
 protected:
  QueueTest()
      : queue_(NewRateLimitingQueue(
            NewItemExponentialFailureRateLimiter(seconds(1), std::chrono::minutes(5)),
            "disk-driver-modify-pvc", &clock_)) {}

  // Takes a key that must be ready now.
  std::string MustGet() {
    EXPECT_GT(queue_->Len(), 0);
    std::string key;
    EXPECT_TRUE(queue_->Get(&key));
    return key;
  }

  // Waits (in real time) until the queue holds `n` ready keys.
  bool WaitForLen(int n) {
    return fakes::Eventually([&] { return queue_->Len() == n; });
  }

  fakes::FakeClock clock_;
  std::unique_ptr<RateLimitingQueue> queue_;
};

TEST_F(QueueTest, FifoAndEachKeyWaitsOnce) {
  for (const char* k : {"ns/a", "ns/b", "ns/a", "ns/c", "ns/b"}) queue_->Add(k);
  EXPECT_EQ(queue_->Len(), 3);
  EXPECT_EQ(MustGet(), "ns/a");
  EXPECT_EQ(MustGet(), "ns/b");
  EXPECT_EQ(MustGet(), "ns/c");
  EXPECT_EQ(queue_->Len(), 0);
}

TEST_F(QueueTest, KeyAddedDuringProcessingComesBackOnceAfterDone) {
  queue_->Add("ns/a");
  ASSERT_EQ(MustGet(), "ns/a");
  // Several changes while a worker holds the key: not handed out meanwhile.
  queue_->Add("ns/a");
  queue_->Add("ns/a");
  queue_->Add("ns/b");
  EXPECT_EQ(queue_->Len(), 1);
  EXPECT_EQ(MustGet(), "ns/b");
  EXPECT_EQ(queue_->Len(), 0);
  queue_->Done("ns/a");
  EXPECT_EQ(queue_->Len(), 1);
  EXPECT_EQ(MustGet(), "ns/a");
  queue_->Done("ns/a");
  queue_->Done("ns/b");
  EXPECT_EQ(queue_->Len(), 0);
}

TEST_F(QueueTest, ShutdownDrainsThenReportsShutdownAndIgnoresAdds) {
  queue_->Add("ns/a");
  queue_->Add("ns/b");
  queue_->AddAfter("ns/c", seconds(1));
  queue_->ShutDown();
  EXPECT_TRUE(queue_->ShuttingDown());
  queue_->Add("ns/d");
  queue_->AddAfter("ns/e", seconds(0));
  queue_->AddRateLimited("ns/f");
  EXPECT_EQ(MustGet(), "ns/a");
  EXPECT_EQ(MustGet(), "ns/b");
  clock_.Step(seconds(10));  // the pending delayed key was dropped
  std::string key;
  EXPECT_FALSE(queue_->Get(&key));
  EXPECT_FALSE(queue_->Get(&key));
  EXPECT_TRUE(key.empty());
}

TEST_F(QueueTest, ShutdownWakesEveryWaitingTaker) {
  constexpr int kTakers = 5;
  std::atomic<int> returned{0}, gotKey{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&] {
      std::string key;
      if (queue_->Get(&key)) ++gotKey;
      ++returned;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(returned.load(), 0);
  queue_->ShutDown();
  for (auto& t : takers) t.join();
  EXPECT_EQ(returned.load(), kTakers);
  EXPECT_EQ(gotKey.load(), 0);
}

TEST_F(QueueTest, DelayedAdditions) {
  queue_->AddAfter("ns/now", seconds(0));
  queue_->AddAfter("ns/negative", seconds(-3));
  EXPECT_EQ(queue_->Len(), 2);
  EXPECT_EQ(MustGet(), "ns/now");
  EXPECT_EQ(MustGet(), "ns/negative");

  queue_->AddAfter("ns/late", seconds(5));
  queue_->AddAfter("ns/a", seconds(10));
  queue_->AddAfter("ns/a", seconds(2));   // earlier: counts
  queue_->AddAfter("ns/a", seconds(30));  // later: ignored
  clock_.Step(milliseconds(1999));
  EXPECT_EQ(queue_->Len(), 0);
  clock_.Step(milliseconds(1));
  ASSERT_TRUE(WaitForLen(1));
  EXPECT_EQ(MustGet(), "ns/a");
  queue_->Done("ns/a");
  clock_.Step(seconds(3));
  ASSERT_TRUE(WaitForLen(1));
  EXPECT_EQ(MustGet(), "ns/late");
  // The superseded 10 s and 30 s additions of ns/a left nothing behind.
  clock_.Step(seconds(60));
  EXPECT_EQ(queue_->Len(), 0);
}

// The queue has no thread of its own: takers waiting in Get watch the
// delayed keys. The watching taker must switch to a key added with an
// earlier time, and hand the watch on when it leaves with a key.
TEST_F(QueueTest, WaitingTakersReceiveDelayedKeysWhenDue) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> got;
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      std::string key;
      if (!queue_->Get(&key)) return;
      std::lock_guard<std::mutex> l(mu);
      got.push_back(key);
      changed.notify_all();
    });
  }
  auto waitForGot = [&](size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return changed.wait_for(l, seconds(10), [&] { return got.size() >= n; });
  };
  queue_->AddAfter("ns/c", seconds(6));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // one taker waits for ns/c
  queue_->AddAfter("ns/a", seconds(2));
  queue_->AddAfter("ns/b", seconds(4));
  for (size_t n = 1; n <= 3; ++n) {
    clock_.Step(seconds(2));
    if (!waitForGot(n)) {
      ADD_FAILURE() << "key " << n << " was not handed out when due";
      break;
    }
  }
  queue_->ShutDown();
  for (auto& t : takers) t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"ns/a", "ns/b", "ns/c"}));
}

TEST_F(QueueTest, DelayedKeyAlreadyWaitingIsNotQueuedTwice) {
  queue_->Add("ns/a");
  queue_->AddAfter("ns/a", seconds(1));
  clock_.Step(seconds(1));
  EXPECT_EQ(queue_->Len(), 1);
}

TEST_F(QueueTest, RateLimitedAdditionsFollowTheBackOffAndForgetResetsIt) {
  for (int i = 0; i < 3; ++i) queue_->AddRateLimited("ns/a");  // 1 s, 2 s, 4 s: 1 s counts
  EXPECT_EQ(queue_->NumRequeues("ns/a"), 3);
  clock_.Step(seconds(1));
  ASSERT_TRUE(WaitForLen(1));
  EXPECT_EQ(MustGet(), "ns/a");
  queue_->Forget("ns/a");
  EXPECT_EQ(queue_->NumRequeues("ns/a"), 0);
  queue_->Done("ns/a");
  queue_->AddRateLimited("ns/a");
  clock_.Step(milliseconds(999));
  EXPECT_EQ(queue_->Len(), 0);
  clock_.Step(milliseconds(1));
  ASSERT_TRUE(WaitForLen(1));
}

// Many workers, keys re-added while being processed: no key is ever in two
// workers' hands, and every addition made while a key was held or waiting
// leads to one more pass after it.
// Idle means nothing ready, nothing in a worker's hands and no back-off
// ending before the given time; the wait ends when the last worker is done.
TEST_F(QueueTest, WaitIdle) {
  const auto start = clock_.Now();
  EXPECT_TRUE(queue_->WaitIdle(start, milliseconds(0)));

  queue_->Add("ns/a");
  EXPECT_FALSE(queue_->WaitIdle(start, milliseconds(1)));  // ready
  ASSERT_EQ(MustGet(), "ns/a");
  EXPECT_FALSE(queue_->WaitIdle(start, milliseconds(1)));  // in a worker's hands
  std::thread waiter([&] { EXPECT_TRUE(queue_->WaitIdle(start, seconds(10))); });
  queue_->Done("ns/a");
  waiter.join();

  // Back-off that ends at start + 5 s counts only for a time after it.
  queue_->AddAfter("ns/b", seconds(5));
  EXPECT_TRUE(queue_->WaitIdle(start + seconds(5), milliseconds(0)));
  EXPECT_FALSE(queue_->WaitIdle(start + seconds(6), milliseconds(1)));
  std::thread taker([&] {
    std::string key;
    ASSERT_TRUE(queue_->Get(&key));
    EXPECT_EQ(key, "ns/b");
    queue_->Done(key);
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Step(seconds(5));
  EXPECT_TRUE(queue_->WaitIdle(start + seconds(6), seconds(10)));
  taker.join();
  EXPECT_EQ(queue_->Len(), 0);
}

TEST(QueueConcurrencyTest, NoKeyInTwoWorkersHands) {
  auto queue = NewRateLimitingQueue(
      NewItemExponentialFailureRateLimiter(std::chrono::microseconds(1), milliseconds(1)),
      "q-modify-pvc");
  constexpr int kWorkers = 10, kKeys = 20, kRounds = 200;
  std::mutex mu;
  std::set<std::string> held;
  std::map<std::string, int> passes;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::string key;
      int n = 0;
      while (queue->Get(&key)) {
        {
          std::lock_guard<std::mutex> l(mu);
          if (!held.insert(key).second) overlap = true;
          ++passes[key];
        }
        if (++n % 3 == w % 3) queue->Add(key);  // a change during processing
        if (n % 7 == 0) queue->AddRateLimited(key);
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> l(mu);
          held.erase(key);
        }
        queue->Done(key);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeys; ++k) queue->Add("ns/k" + std::to_string(k));
    if (r % 10 == 0) queue->AddAfter("ns/late", milliseconds(1));
  }
  // Let the re-adds settle, then shut down while workers wait.
  fakes::Eventually([&] { return queue->Len() == 0; });
  std::this_thread::sleep_for(milliseconds(20));
  queue->ShutDown();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(overlap.load());
  for (int k = 0; k < kKeys; ++k) EXPECT_GE(passes["ns/k" + std::to_string(k)], 1);
  EXPECT_GE(passes["ns/late"], 1);
}

}  // namespace
}  // namespace corvane::workqueue
