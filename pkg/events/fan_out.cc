/*
 * Passes events from recording threads to watchers, with one mutex guarding the queues, the
 * watcher lists and the shutdown flags. HandToWatchers copies an event into each queue with room,
 * and runWatcher takes it out again and handles it with the mutex released. Shutdown first lets
 * the queues drain, then sets the final flag, cancels requests and joins the threads.
 */
#include "pkg/events/fan_out.h"

#include <exception>
#include <tuple>

#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"

namespace corvane::events {
namespace {

// Last resort: a fault loses this event, not the watcher.
void handleSafely(const std::function<void(const Event&)>& handle, const Event& e) {
  // An exception that escaped a watcher thread's function would end the whole process.
  try {
    handle(e);
  } catch (const std::exception& ex) {
    CLOG_ERRORS(base::Error::New(ex.what()), "Unable to handle event (will not retry!)",
                {"event", log::Value::Json(EventToJson(e))});
  }
}

}  // namespace

EventFanOut::EventFanOut(base::Clock* clock) : clock_(clock ? *clock : base::RealClock()) {
  std::tie(requests_, cancelRequests_) = base::Context::WithCancel(base::Context::Background());
}

EventFanOut::~EventFanOut() { Shutdown(); }

void EventFanOut::AddInlineWatcher(std::function<void(const Event&)> handle) {
  base::MutexLock l(mu_);
  if (shutdown_) return;
  inline_.push_back(std::make_shared<const std::function<void(const Event&)>>(std::move(handle)));
}

void EventFanOut::AddQueuedWatcher(std::function<void(const Event&)> handle) {
  base::MutexLock l(mu_);
  if (shutdown_) return;
  auto w = std::make_unique<queuedWatcher>();
  queuedWatcher* raw = w.get();
  w->handle = std::move(handle);
  watchers_.push_back(std::move(w));
  // The thread starts while mu_ is held, so it cannot take an event before its thread member is
  // assigned. The raw pointer stays valid when watchers_ grows, as only the unique_ptrs move.
  raw->thread = std::thread([this, raw] { runWatcher(raw); });
}

void EventFanOut::HandToWatchers(const Event& event) {
  bool dropped = false;
  std::vector<std::shared_ptr<const std::function<void(const Event&)>>> inlineWatchers;
  {
    base::MutexLock l(mu_);
    if (shutdown_) return;
    // Copying the shared pointers lets the handlers run after mu_ is released, so one may call
    // back into this object without deadlock.
    inlineWatchers = inline_;
    for (auto& w : watchers_) {
      // The 1001st waiting event is lost for this watcher only; the others still get it, and one
      // log line covers however many queues were full.
      if (w->queue.size() >= kMaxQueuedEvents) {
        dropped = true;
        continue;
      }
      w->queue.push_back(event);
      w->ready.Signal();
    }
  }
  if (dropped) {
    CLOG_ERRORS(base::Error{}, "Unable to record event: too many queued events, dropped event",
                {"event", log::Value::Json(EventToJson(event))});
  }
  for (const auto& handle : inlineWatchers) handleSafely(*handle, event);
}

void EventFanOut::Shutdown() {
  std::vector<std::unique_ptr<queuedWatcher>> watchers;
  {
    base::MutexLock l(mu_);
    // Events already queued tell users what happened: deliver them first,
    // for a bounded time, with retry pauses cut short. A watcher that shuts
    // its own broadcaster down cannot wait for itself.
    bool onWatcher = false;
    for (auto& w : watchers_) onWatcher |= w->thread.get_id() == std::this_thread::get_id();
    if (!shutdown_ && !onWatcher) {
      draining_ = true;
      wake_.SignalAll();
      // Fixed once, so that wakeups from finished events do not extend the wait.
      const auto until = clock_.Now() + kDrainLimit;
      while (!drained() && clock_.Now() < until) idle_.WaitUntil(mu_, clock_, until);
    }
    shutdown_ = true;
    for (auto& w : watchers_) {
      w->queue.clear();
      w->ready.SignalAll();
    }
    // Joining must happen without mu_, which a watcher needs to leave its loop. The swap also
    // leaves nothing for a second call to join.
    watchers.swap(watchers_);
    wake_.SignalAll();
  }
  cancelRequests_();
  for (auto& w : watchers) {
    if (!w->thread.joinable()) continue;
    // A watcher that shuts its own broadcaster down cannot wait for itself.
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
      w.release();  // NOLINT: its thread still runs on it; leaked on purpose
    } else {
      w->thread.join();
    }
  }
}

bool EventFanOut::ShuttingDown() {
  base::MutexLock l(mu_);
  return shutdown_ || draining_;
}

void EventFanOut::SleepBetweenTries(std::chrono::nanoseconds d) {
  base::MutexLock l(mu_);
  const auto until = clock_.Now() + d;
  while (!shutdown_ && !draining_ && clock_.Now() < until) wake_.WaitUntil(mu_, clock_, until);
}

void EventFanOut::runWatcher(queuedWatcher* w) {
  base::SetThreadName("events");
  base::MutexLock l(mu_);
  while (true) {
    while (!shutdown_ && w->queue.empty()) w->ready.Wait(mu_);
    if (shutdown_) return;
    Event e = std::move(w->queue.front());
    w->queue.pop_front();
    // Counted under the same lock as the pop; otherwise drained() could see an empty queue while
    // this event is still undelivered.
    ++busy_;
    l.Unlock();
    handleSafely(w->handle, e);
    l.Lock();
    --busy_;
    idle_.SignalAll();
  }
}

bool EventFanOut::drained() const {
  // An event being handled is in no queue, so empty queues alone do not prove delivery.
  if (busy_ > 0) return false;
  for (auto& w : watchers_) {
    if (!w->queue.empty()) return false;
  }
  return true;
}

}  // namespace corvane::events
