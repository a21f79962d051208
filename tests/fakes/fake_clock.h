// FakeClock is a base::Clock whose time moves only when a test says so, so
// that back-off, delays and rate limits can be tested in microseconds.
// Waiters blocked in WaitUntil or Sleep are woken by Step/SetTime once their
// time has come. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "pkg/base/clock.h"

namespace corvane::fakes {

class FakeClock : public base::Clock {
 public:
  // Starts at an arbitrary monotonic time and at the given wall time
  // (2026-01-02T03:04:05Z unless told otherwise).
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point wall);

  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) const override;
  void Sleep(std::chrono::nanoseconds d) const override;
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override;

  // Moves both times forward by `d` and wakes the waiters whose time came.
  void Step(std::chrono::nanoseconds d);
  // Sets the monotonic time (never backwards) and wakes due waiters.
  void SetTime(TimePoint t);
  // Sets the wall time only.
  void SetWallTime(std::chrono::system_clock::time_point t);

  // Number of callers blocked in WaitUntil or Sleep whose time has not come.
  int Waiters() const;
  // Number of Sleep calls made so far (of both kinds).
  int Sleeps() const;
  // Number of waits, in WaitUntil or Sleep, that blocked because their time
  // had not come, so far.
  int Waits() const;
  // How long from now until the earliest blocked waiter's time comes;
  // nullopt when no one is blocked. A test steps by it to end one pause.
  std::optional<std::chrono::nanoseconds> NextWake() const;
  // Waits (in real time, at most `timeout`) until at least `n` callers are
  // blocked; true when they are.
  bool BlockUntilWaiters(int n,
                         std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct waiter {
    TimePoint until;
    std::condition_variable* cv;
    std::mutex* mu;
    bool fired = false;     // its time came; no longer counted as blocked
    bool notifying = false;  // Step is about to notify it; keep the record alive
  };
  void wakeDue();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // waiter list or notifying flags changed
  TimePoint now_;
  std::chrono::system_clock::time_point wall_;
  mutable int sleeps_ = 0;
  mutable int waits_ = 0;
  mutable std::list<waiter> waiters_;
};

}  // namespace corvane::fakes
