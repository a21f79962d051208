// RecordingRateLimiter is a workqueue::RateLimiter for tests. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "pkg/workqueue/rate_limiter.h"

namespace corvane::fakes {

// Gives the same fixed delay for a key however often it has failed, and keeps a failure count per
// key beside running totals of calls.
class RecordingRateLimiter : public workqueue::RateLimiter {
 public:
  explicit RecordingRateLimiter(std::chrono::nanoseconds delay) : delay_(delay) {}
  std::chrono::nanoseconds When(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++failures_[std::string(key)];
    ++whens_;
    return delay_;
  }
  void Forget(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.erase(std::string(key));
    // Counted even when the key had no failures to erase.
    ++forgets_;
  }
  int NumRequeues(std::string_view key) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = failures_.find(std::string(key));
    return it == failures_.end() ? 0 : it->second;
  }
  int Whens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return whens_;
  }
  int Forgets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return forgets_;
  }

 private:
  std::chrono::nanoseconds delay_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, int> failures_;
  // Totals over all keys, which Forget does not reset: after two When calls and one Forget for a
  // key, NumRequeues gives 0 but Whens still 2.
  int whens_ = 0, forgets_ = 0;
};

}  // namespace corvane::fakes
