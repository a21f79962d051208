#include "pkg/base/timer.h"

#include <map>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/base/thread_name.h"

namespace corvane::base {

// What the thread needs: shared with it, so that a timer destroyed by a
// function on its own thread leaves the thread something to finish with.
struct Timer::Shared {
  Mutex mu;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Ordered by time, then by id: functions due at once run in the order
  // they were scheduled.
  std::map<std::pair<Clock::TimePoint, uint64_t>, std::function<void()>> due GUARDED_BY(mu);
  std::map<uint64_t, Clock::TimePoint> when GUARDED_BY(mu);

  void Loop(const Clock& clock) EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!stopping) {
      if (due.empty()) {
        cv.Wait(mu);
        continue;
      }
      auto first = due.begin();
      if (clock.Now() < first->first.first) {
        cv.WaitUntil(mu, clock, first->first.first);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      when.erase(first->first.second);
      due.erase(first);
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds is released outside the lock too
      lock.Lock();
    }
  }
};

Timer::Timer(const Clock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, &clock] {
    SetThreadName("timer");
    shared->Loop(clock);
  });
}

Timer::~Timer() {
  {
    MutexLock lock(shared_->mu);
    shared_->stopping = true;
    shared_->due.clear();
    shared_->when.clear();
  }
  shared_->cv.SignalAll();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own functions: the thread ends when that
    // function returns, and holds what it uses.
    thread_.detach();
  } else {
    thread_.join();
  }
}

uint64_t Timer::Schedule(Clock::TimePoint when, std::function<void()> fn) {
  uint64_t id;
  {
    MutexLock lock(shared_->mu);
    id = shared_->next_id++;
    shared_->due.emplace(std::make_pair(when, id), std::move(fn));
    shared_->when.emplace(id, when);
  }
  shared_->cv.SignalAll();
  return id;
}

void Timer::Cancel(uint64_t id) {
  std::function<void()> dropped;  // released outside the lock
  MutexLock lock(shared_->mu);
  auto it = shared_->when.find(id);
  if (it == shared_->when.end()) return;
  auto entry = shared_->due.find({it->second, id});
  dropped = std::move(entry->second);
  shared_->due.erase(entry);
  shared_->when.erase(it);
  lock.Unlock();
}

}  // namespace corvane::base
