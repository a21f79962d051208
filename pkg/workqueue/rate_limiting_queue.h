// A rate-limited work queue of string keys, the unit of work of a
// controller: keys wait first in, first out, each at most once; a key is never
// handed to two workers at once, and a key added while a worker holds it is
// queued once more when the worker is done with it. Safe for concurrent use.
//
// A worker's round: Get a key, handle it, then AddRateLimited (failed: try
// again after the limiter's back-off) or Forget (succeeded: the back-off
// starts afresh), and Done in either case. The queue has no thread of its
// own: a delayed key joins the queue when a call of the queue finds it due,
// and a worker waiting in Get wakes when the next one is due. So delayed keys
// come back only while some worker waits in Get or calls the queue.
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
  // Queues `key` unless it is queued already; a key in a worker's hands is
  // queued again when the worker calls Done. Dropped once shut down.
  virtual void Add(const std::string& key) = 0;
  // Waits for a key; false (and no key) once the queue is shut down and empty.
  virtual bool Get(std::string* key) = 0;
  // Marks the end of a worker's pass over `key`; required after every Get.
  virtual void Done(const std::string& key) = 0;
  // Adds `key` after `delay` (at once when delay <= 0). A key already
  // waiting keeps the earlier of its two times. Dropped once shut down.
  virtual void AddAfter(const std::string& key, std::chrono::nanoseconds delay) = 0;
  // Adds `key` after the delay the rate limiter gives (rate_limiter.h),
  // which counts this as one more failure of the key.
  virtual void AddRateLimited(const std::string& key) = 0;
  // Clears the key's failure count in the rate limiter, so that its next
  // failure waits the shortest delay again. Does not take a waiting key off.
  virtual void Forget(const std::string& key) = 0;
  // The key's failures since it was last forgotten, as the limiter counts them.
  virtual int NumRequeues(const std::string& key) const = 0;
  // The number of keys ready to be taken (delayed keys whose time has come
  // among them).
  virtual int Len() = 0;
  // Drops every delayed key and wakes every worker in Get; Get still hands
  // out the keys already queued, then returns false.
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
