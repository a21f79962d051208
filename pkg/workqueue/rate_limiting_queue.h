// A rate-limited work queue of string keys, the unit of work of a
// controller: keys wait first in, first out, each at most once; a key is never
// handed to two workers at once, and a key added while a worker holds it is
// queued once more when the worker is done with it. Safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/workqueue/rate_limiter.h"

namespace corvane::workqueue {

class RateLimitingQueue {
 public:
  virtual ~RateLimitingQueue() = default;
  virtual void Add(const std::string& key) = 0;
  // Waits for a key; false (and no key) once the queue is shut down and empty.
  virtual bool Get(std::string* key) = 0;
  // Marks the end of a worker's pass over `key`.
  virtual void Done(const std::string& key) = 0;
  // Adds `key` after `delay` (at once when delay <= 0).
  virtual void AddAfter(const std::string& key, std::chrono::nanoseconds delay) = 0;
  // Adds `key` after the delay the rate limiter gives.
  virtual void AddRateLimited(const std::string& key) = 0;
  virtual void Forget(const std::string& key) = 0;
  virtual int NumRequeues(const std::string& key) const = 0;
  // The number of keys ready to be taken (delayed keys whose time has come
  // among them).
  virtual int Len() = 0;
  virtual void ShutDown() = 0;
  virtual bool ShuttingDown() const = 0;
  // Waits until the queue is idle: no key is ready, none is in a worker's
  // hands and none waits on back-off that ends before `backoffBefore` (a
  // time of the queue's clock; later back-off does not count). Gives up
  // after `limit` of real time, a bound for callers that must not hang.
  // True when the queue was idle.
  virtual bool WaitIdle(base::Clock::TimePoint backoffBefore, std::chrono::nanoseconds limit) = 0;
};

std::unique_ptr<RateLimitingQueue> NewRateLimitingQueue(std::unique_ptr<RateLimiter> limiter,
                                                        std::string name,
                                                        base::Clock* clock = nullptr);

}  // namespace corvane::workqueue
