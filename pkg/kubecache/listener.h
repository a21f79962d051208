// One set of event handlers registered with a watch cache, with its own
// unbounded queue and thread, so that a slow handler delays only itself and
// never loses a notification. The cache queues every change for each of its
// listeners under one lock, so all listeners see the changes in one order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::kube {

// Handlers are called on the listener's thread. An update with the same
// object as old and new is a periodic re-delivery. A delete may carry a
// DeletedFinalStateUnknown marker instead of the object.
struct EventHandlers {
  std::function<void(const ObjectPtr& obj)> onAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> onUpdate;
  std::function<void(const ObjectPtr& obj)> onDelete;
};

struct Notification {
  enum Kind { kAdd, kUpdate, kDelete } kind;
  ObjectPtr oldObj;
  ObjectPtr newObj;
};

class Listener {
 public:
  // `resyncNow` queues every cached object for this listener; it is called
  // on the listener's own thread each time its resync period (> 0) has
  // passed, so a cache needs no timer thread of its own.
  Listener(EventHandlers handlers, std::chrono::nanoseconds resync, base::Clock& clock,
           std::function<void(Listener&)> resyncNow);

  void Push(Notification n) EXCLUDES(mu_);
  // Starts the thread that calls the handlers; once.
  void Start(std::string threadName);
  // Ends the thread, dropping what is still queued.
  void Stop() EXCLUDES(mu_);

 private:
  void Run();
  bool resyncDue() const REQUIRES(mu_);

  const EventHandlers handlers_;
  const std::chrono::nanoseconds resync_;
  base::Clock& clock_;
  const std::function<void(Listener&)> resyncNow_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Notification> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  base::Clock::TimePoint nextResync_ GUARDED_BY(mu_);
  std::thread thread_;  // started and joined by the informer, under its own lock
};

}  // namespace corvane::kube
