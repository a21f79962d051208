// EventFanOut hands each recorded event to every watcher of a broadcaster.
// A watcher that may wait (the API sink) runs on a thread of its own with a
// queue of at most kMaxQueuedEvents, so recording never waits for it; one
// that only writes a log line runs at once on the recording thread, which
// needs no thread and keeps the line in step with the caller's own.
//
// Shared by the broadcaster, its recorders and the watcher threads, so that
// a recorder outliving the broadcaster only finds it shut down. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/thread_annotations.h"
#include "pkg/events/event.h"

namespace corvane::events {

class EventFanOut {
 public:
  static constexpr size_t kMaxQueuedEvents = 1000;
  // How long Shutdown waits for queued events to be delivered.
  static constexpr auto kDrainLimit = std::chrono::seconds(5);

  // Timestamps, pauses and the bound of Shutdown's delivery are read and
  // waited through `clock` (null: the real clock).
  explicit EventFanOut(base::Clock* clock);
  ~EventFanOut();

  base::Clock& clock() const { return clock_; }

  // The context of the sinks' requests. Shutdown ends it once it stops
  // draining, so that it joins the watchers without waiting on a request in
  // flight.
  const base::Context& requests() const { return requests_; }

  // Calls `handle` for each event on the recording thread; `handle` must
  // not wait.
  void AddInlineWatcher(std::function<void(const Event&)> handle) EXCLUDES(mu_);

  // Starts a watcher thread that calls `handle` for each event, taking the
  // events from a queue of its own.
  void AddQueuedWatcher(std::function<void(const Event&)> handle) EXCLUDES(mu_);

  // Queues `event` for every queued watcher, dropping it where a queue is
  // full, then calls the inline watchers.
  void HandToWatchers(const Event& event) EXCLUDES(mu_);

  // Delivers the events already queued (for at most kDrainLimit, with retry
  // pauses cut short), then stops and joins the watchers. Safe to call
  // twice, and from a watcher.
  void Shutdown() EXCLUDES(mu_);

  // True once Shutdown began: a failed write gets no further attempt.
  bool ShuttingDown() EXCLUDES(mu_);

  // Sleeps `d` between write attempts; the sleep ends early at shutdown.
  void SleepBetweenTries(std::chrono::nanoseconds d) EXCLUDES(mu_);

 private:
  struct queuedWatcher {
    std::function<void(const Event&)> handle;
    std::deque<Event> queue GUARDED_BY(&EventFanOut::mu_);
    base::CondVar ready;
    std::thread thread;
  };

  void runWatcher(queuedWatcher* w) EXCLUDES(mu_);
  // True when no watcher handles or holds an event.
  bool drained() const REQUIRES(mu_);

  base::Clock& clock_;
  // Set by the constructor, constant after.
  base::Context requests_ = base::Context::Background();
  base::CancelFunc cancelRequests_;

  base::Mutex mu_;
  base::CondVar wake_;  // shutdown or draining, for sleeping sinks
  base::CondVar idle_;  // a watcher finished an event
  int busy_ GUARDED_BY(mu_) = 0;           // watchers handling an event
  bool draining_ GUARDED_BY(mu_) = false;  // Shutdown delivers what is queued
  std::vector<std::unique_ptr<queuedWatcher>> watchers_ GUARDED_BY(mu_);
  // Watchers that run on the recording thread; shared so that HandToWatchers
  // calls them outside the lock.
  std::vector<std::shared_ptr<const std::function<void(const Event&)>>> inline_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::events
