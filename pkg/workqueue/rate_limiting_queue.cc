// The work queue: a FIFO of keys with a "dirty" set (keys that want another
// pass) and a "processing" set (keys in a worker's hands), plus a timer thread
// that moves delayed keys onto the queue when their time has come.

#include "pkg/workqueue/rate_limiting_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"

namespace corvane::workqueue {
namespace {

using TimePoint = base::Clock::TimePoint;

class rateLimitingQueue : public RateLimitingQueue {
 public:
  rateLimitingQueue(std::unique_ptr<RateLimiter> limiter, std::string name, base::Clock* clock)
      : limiter_(std::move(limiter)),
        name_(std::move(name)),
        clock_(clock ? *clock : base::RealClock()),
        timer_([this] { runTimer(); }) {}

  ~rateLimitingQueue() override {
    ShutDown();
    timer_.join();
  }

  void Add(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    addLocked(key);
  }

  bool Get(std::string* key) override {
    std::unique_lock<std::mutex> l(mu_);
    ready_.wait(l, [&] { return !queue_.empty() || shuttingDown_; });
    if (queue_.empty()) return false;  // shut down and drained
    *key = std::move(queue_.front());
    queue_.pop_front();
    processing_.insert(*key);
    dirty_.erase(*key);
    return true;
  }

  void Done(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    processing_.erase(key);
    if (dirty_.count(key)) {
      queue_.push_back(key);
      ready_.notify_one();
    }
  }

  void AddAfter(const std::string& key, std::chrono::nanoseconds delay) override {
    std::lock_guard<std::mutex> l(mu_);
    if (shuttingDown_) return;
    if (delay <= std::chrono::nanoseconds::zero()) {
      addLocked(key);
      return;
    }
    const TimePoint readyAt = deadlineAfter(delay);
    auto it = waitingAt_.find(key);
    if (it != waitingAt_.end() && it->second <= readyAt) return;  // the earlier one counts
    waitingAt_[key] = readyAt;
    waiting_.push({readyAt, seq_++, key});
    timerWake_.notify_one();
  }

  void AddRateLimited(const std::string& key) override { AddAfter(key, limiter_->When(key)); }

  void Forget(const std::string& key) override { limiter_->Forget(key); }

  int NumRequeues(const std::string& key) const override { return limiter_->NumRequeues(key); }

  int Len() const override {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(queue_.size());
  }

  void ShutDown() override {
    std::lock_guard<std::mutex> l(mu_);
    shuttingDown_ = true;
    waiting_ = {};
    waitingAt_.clear();
    ready_.notify_all();
    timerWake_.notify_all();
  }

  bool ShuttingDown() const override {
    std::lock_guard<std::mutex> l(mu_);
    return shuttingDown_;
  }

 private:
  struct delayed {
    TimePoint readyAt;
    uint64_t seq;  // keeps equal times in the order they were added
    std::string key;
    bool operator>(const delayed& o) const {
      return readyAt != o.readyAt ? readyAt > o.readyAt : seq > o.seq;
    }
  };

  void addLocked(const std::string& key) {
    if (shuttingDown_ || dirty_.count(key)) return;
    dirty_.insert(key);
    if (processing_.count(key)) return;  // queued again by Done
    queue_.push_back(key);
    ready_.notify_one();
  }

  // Now + delay, saturating instead of overflowing the clock's range.
  TimePoint deadlineAfter(std::chrono::nanoseconds delay) const {
    const TimePoint now = clock_.Now();
    if (now > TimePoint::max() - delay) return TimePoint::max();
    return now + delay;
  }

  void runTimer() {
    base::SetThreadName("queue-delay");
    std::unique_lock<std::mutex> l(mu_);
    while (!shuttingDown_) {
      try {
        timerRound(l);
      } catch (const std::exception& e) {
        // Last resort: the timer keeps running; a key that was being moved
        // when the fault came is queued again by its next addition.
        if (!l.owns_lock()) l.lock();
        CLOG_ERROR("work queue %s: delaying keys failed: %s", name_, e.what());
      }
    }
  }

  // One round of runTimer: queues the keys that are due, then waits for the
  // next. `l` holds mu_.
  void timerRound(std::unique_lock<std::mutex>& l) {
    if (waiting_.empty()) {
      timerWake_.wait(l);
      return;
    }
    const TimePoint now = clock_.Now();
    while (!waiting_.empty() && waiting_.top().readyAt <= now) {
      delayed d = waiting_.top();
      waiting_.pop();
      auto it = waitingAt_.find(d.key);
      // A stale entry, superseded by an earlier addition of the same key.
      if (it == waitingAt_.end() || it->second != d.readyAt) continue;
      waitingAt_.erase(it);
      addLocked(d.key);
    }
    if (!waiting_.empty()) clock_.WaitUntil(timerWake_, l, waiting_.top().readyAt);
  }

  // Constant after construction.
  const std::unique_ptr<RateLimiter> limiter_;
  const std::string name_;
  base::Clock& clock_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable ready_;      // a key was queued, or shutdown
  std::condition_variable timerWake_;  // a delayed key was added, or shutdown
  std::deque<std::string> queue_;
  std::unordered_set<std::string> dirty_;       // waiting in queue_ or for Done
  std::unordered_set<std::string> processing_;  // in a worker's hands
  std::priority_queue<delayed, std::vector<delayed>, std::greater<delayed>> waiting_;
  std::unordered_map<std::string, TimePoint> waitingAt_;  // earliest time per delayed key
  uint64_t seq_ = 0;
  bool shuttingDown_ = false;

  std::thread timer_;  // last: starts after everything above is built
};

}  // namespace

std::unique_ptr<RateLimitingQueue> NewRateLimitingQueue(std::unique_ptr<RateLimiter> limiter,
                                                        std::string name, base::Clock* clock) {
  return std::make_unique<rateLimitingQueue>(std::move(limiter), std::move(name), clock);
}

}  // namespace corvane::workqueue
