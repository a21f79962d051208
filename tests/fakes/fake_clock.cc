#include "tests/fakes/fake_clock.h"

#include <vector>

#include "pkg/base/context.h"

namespace corvane::fakes {

namespace {
// 2026-01-02T03:04:05Z
constexpr auto kDefaultWall = std::chrono::sys_seconds(std::chrono::seconds(1767323045));
}  // namespace

FakeClock::FakeClock() : FakeClock(kDefaultWall) {}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : now_(TimePoint(std::chrono::hours(1000))), wall_(wall) {}

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          TimePoint until) const {
  std::list<waiter>::iterator it;
  {
    // The caller holds `lock` from here until cv.wait releases it, and Step
    // takes that mutex before notifying, so no wake-up is lost.
    std::lock_guard<std::mutex> l(mu_);
    if (until <= now_) return;
    ++waits_;
    it = waiters_.insert(waiters_.end(), waiter{until, &cv, lock.mutex()});
    changed_.notify_all();
  }
  cv.wait(lock);
  // Leave without holding the caller's mutex while waiting for a Step that
  // may be about to lock it.
  lock.unlock();
  {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [&] { return !it->notifying; });
    waiters_.erase(it);
    changed_.notify_all();
  }
  lock.lock();
}

void FakeClock::Sleep(std::chrono::nanoseconds d) const {
  // The end is fixed before the sleep is counted: a test that steps the
  // clock once it sees the count moves past it.
  const TimePoint until = Now() + d;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++sleeps_;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  while (Now() < until) WaitUntil(cv, lock, until);
}

bool FakeClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
  // As above, the end is fixed before the sleep is counted.
  const TimePoint until = Now() + d;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++sleeps_;
  }
  return SleepUntil(ctx, until);
}

void FakeClock::Step(std::chrono::nanoseconds d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  wakeDue();
}

void FakeClock::SetTime(TimePoint t) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (t > now_) now_ = t;
  }
  wakeDue();
}

void FakeClock::SetWallTime(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(mu_);
  wall_ = t;
}

void FakeClock::wakeDue() {
  std::vector<waiter*> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : waiters_) {
      if (!w.fired && w.until <= now_) {
        w.fired = true;
        w.notifying = true;
        due.push_back(&w);
      }
    }
  }
  for (waiter* w : due) {
    // Taking the waiter's mutex orders this notify after its cv.wait began.
    std::lock_guard<std::mutex> l(*w->mu);
    w->cv->notify_all();
  }
  std::lock_guard<std::mutex> l(mu_);
  for (waiter* w : due) w->notifying = false;
  changed_.notify_all();
}

int FakeClock::Waiters() const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const auto& w : waiters_) n += w.fired ? 0 : 1;
  return n;
}

int FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_;
}

int FakeClock::Waits() const {
  std::lock_guard<std::mutex> l(mu_);
  return waits_;
}

std::optional<std::chrono::nanoseconds> FakeClock::NextWake() const {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<TimePoint> next;
  for (const auto& w : waiters_) {
    if (!w.fired && (!next || w.until < *next)) next = w.until;
  }
  if (!next) return std::nullopt;
  return *next - now_;
}

bool FakeClock::BlockUntilWaiters(int n, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, timeout, [&] {
    int blocked = 0;
    for (const auto& w : waiters_) blocked += w.fired ? 0 : 1;
    return blocked >= n;
  });
}

}  // namespace corvane::fakes
