// testClock: a manual clock for the tests of this directory. Time moves only
// by Advance; waiters re-check it every millisecond of real time, which keeps
// the clock free of any knowledge of their mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/base/clock.h"

namespace corvane::cluster {

class testClock : public base::Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(now_.load())));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) const override {
    if (Now() >= until) return;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void Sleep(std::chrono::nanoseconds d) const override {
    auto until = Now() + d;
    sleeps_++;
    while (Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<int64_t> now_{int64_t(1) << 40};
  mutable std::atomic<int> sleeps_{0};
};

}  // namespace corvane::cluster
