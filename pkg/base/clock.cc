#include "pkg/base/clock.h"

#include <thread>

namespace corvane::base {
namespace {

class realClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) const override {
    cv.wait_until(lock, until);
  }
  void Sleep(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& RealClock() {
  static realClock* clock = new realClock();
  return *clock;
}

}  // namespace corvane::base
