// Eventually waits in real time for a condition that another thread or
// process brings about, with a bound, so that a fault makes a test fail
// instead of hang. Thread-safe (it holds no state).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::fakes {

// Checks `done` every `poll` until it holds or `limit` passes; true when it
// held. The last check comes after the limit, so a condition met at the very
// end still counts.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace corvane::fakes
