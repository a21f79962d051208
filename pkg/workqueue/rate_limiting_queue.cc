// The work queue: a FIFO of keys with a "dirty" set (keys that want another
// pass) and a "processing" set (keys in a worker's hands), plus a heap of
// delayed keys. The queue has no thread of its own: every call that changes
// or reads the FIFO first moves the delayed keys whose time has come onto it,
// so they take their place in the order their time came, and one of the
// takers waiting in Get waits only until the next delayed key is due.

#include "pkg/workqueue/rate_limiting_queue.h"

#include <deque>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/mutex.h"

namespace corvane::workqueue {
namespace {

using TimePoint = base::Clock::TimePoint;

class rateLimitingQueue : public RateLimitingQueue {
 public:
  rateLimitingQueue(std::unique_ptr<RateLimiter> limiter, std::string name, base::Clock* clock)
      : limiter_(std::move(limiter)),
        name_(std::move(name)),
        clock_(clock ? *clock : base::RealClock()) {}

  ~rateLimitingQueue() override { ShutDown(); }

  void Add(const std::string& key) override {
    base::MutexLock l(mu_);
    queueDueLocked();
    addLocked(key);
  }

  bool Get(std::string* key) override {
    base::MutexLock l(mu_);
    for (;;) {
      queueDueLocked();
      if (!queue_.empty() || shuttingDown_) break;
      if (!waiting_.empty() && !timerTaken_) {
        // This taker watches the next delayed key for all of them.
        timerTaken_ = true;
        timerUntil_ = waiting_.top().readyAt;
        ready_.WaitUntil(mu_, clock_, timerUntil_);
        timerTaken_ = false;
      } else {
        ready_.Wait(mu_);
      }
    }
    // Leaving: another taker takes over the watch over the delayed keys, or
    // the keys left behind.
    if ((!waiting_.empty() && !timerTaken_) || queue_.size() > 1) ready_.Signal();
    if (queue_.empty()) return false;  // shut down and drained
    *key = std::move(queue_.front());
    queue_.pop_front();
    processing_.insert(*key);
    dirty_.erase(*key);
    return true;
  }

  void Done(const std::string& key) override {
    base::MutexLock l(mu_);
    queueDueLocked();
    processing_.erase(key);
    if (dirty_.count(key)) {
      queue_.push_back(key);
      ready_.Signal();
    }
    if (processing_.empty()) idle_.SignalAll();
  }

  void AddAfter(const std::string& key, std::chrono::nanoseconds delay) override {
    base::MutexLock l(mu_);
    if (shuttingDown_) return;
    if (delay <= std::chrono::nanoseconds::zero()) {
      queueDueLocked();
      addLocked(key);
      return;
    }
    const TimePoint readyAt = deadlineAfter(delay);
    auto it = waitingAt_.find(key);
    if (it != waitingAt_.end() && it->second <= readyAt) return;  // the earlier one counts
    waitingAt_[key] = readyAt;
    waiting_.push({readyAt, seq_++, key});
    if (waiting_.top().seq != seq_ - 1) return;  // not the next one due
    // The next key due changed: the taker watching the old one, if any,
    // must wait for the new one instead. Waking every taker reaches it;
    // delayed additions are rare (failures and back-off).
    if (timerTaken_) {
      if (readyAt < timerUntil_) ready_.SignalAll();
    } else {
      ready_.Signal();
    }
  }

  void AddRateLimited(const std::string& key) override { AddAfter(key, limiter_->When(key)); }

  void Forget(const std::string& key) override { limiter_->Forget(key); }

  int NumRequeues(const std::string& key) const override { return limiter_->NumRequeues(key); }

  int Len() override {
    base::MutexLock l(mu_);
    queueDueLocked();
    return static_cast<int>(queue_.size());
  }

  void ShutDown() override {
    base::MutexLock l(mu_);
    shuttingDown_ = true;
    waiting_ = {};
    waitingAt_.clear();
    ready_.SignalAll();
    idle_.SignalAll();
  }

  bool ShuttingDown() const override {
    base::MutexLock l(mu_);
    return shuttingDown_;
  }

  bool WaitIdle(TimePoint backoffBefore, std::chrono::nanoseconds limit) override {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    base::MutexLock l(mu_);
    for (;;) {
      queueDueLocked();
      if (idleLocked(backoffBefore)) return true;
      // The queue only becomes idle when a worker is done with its last key
      // (a delayed key that comes due is queued, which is not idle).
      if (!idle_.WaitUntil(mu_, giveUp)) {
        queueDueLocked();
        return idleLocked(backoffBefore);
      }
    }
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

  void addLocked(const std::string& key) REQUIRES(mu_) {
    if (shuttingDown_ || dirty_.count(key)) return;
    dirty_.insert(key);
    if (processing_.count(key)) return;  // queued again by Done
    queue_.push_back(key);
    ready_.Signal();
  }

  // Now + delay, saturating instead of overflowing the clock's range.
  TimePoint deadlineAfter(std::chrono::nanoseconds delay) const {
    const TimePoint now = clock_.Now();
    if (now > TimePoint::max() - delay) return TimePoint::max();
    return now + delay;
  }

  bool idleLocked(TimePoint backoffBefore) const REQUIRES(mu_) {
    if (!queue_.empty() || !processing_.empty()) return false;
    for (const auto& [key, readyAt] : waitingAt_) {
      if (readyAt < backoffBefore) return false;
    }
    return true;
  }

  // Moves the delayed keys whose time has come onto the queue, earliest
  // first, as if each had been added at its time.
  void queueDueLocked() REQUIRES(mu_) {
    if (waiting_.empty()) return;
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
  }

  // Constant after construction.
  const std::unique_ptr<RateLimiter> limiter_;
  const std::string name_;
  base::Clock& clock_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  // A key was queued, the next delayed key changed, a taker left the watch
  // over the delayed keys, or shutdown.
  base::CondVar ready_;
  // A worker was done with the last key in its hands, or shutdown.
  base::CondVar idle_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::unordered_set<std::string> dirty_ GUARDED_BY(mu_);       // waiting in queue_ or for Done
  std::unordered_set<std::string> processing_ GUARDED_BY(mu_);  // in a worker's hands
  std::priority_queue<delayed, std::vector<delayed>, std::greater<delayed>> waiting_
      GUARDED_BY(mu_);
  // The earliest time per delayed key.
  std::unordered_map<std::string, TimePoint> waitingAt_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  // Whether a taker in Get waits until the next delayed key is due (then
  // the others wait without a time limit), and until when.
  bool timerTaken_ GUARDED_BY(mu_) = false;
  TimePoint timerUntil_ GUARDED_BY(mu_);
  bool shuttingDown_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<RateLimitingQueue> NewRateLimitingQueue(std::unique_ptr<RateLimiter> limiter,
                                                        std::string name, base::Clock* clock) {
  return std::make_unique<rateLimitingQueue>(std::move(limiter), std::move(name), clock);
}

}  // namespace corvane::workqueue
