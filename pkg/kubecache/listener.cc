#include "pkg/kubecache/listener.h"

#include "pkg/base/thread_name.h"
#include "pkg/log/log.h"

namespace corvane::kube {

Listener::Listener(EventHandlers handlers, std::chrono::nanoseconds resync, base::Clock& clock,
                   std::function<void(Listener&)> resyncNow)
    : handlers_(std::move(handlers)),
      resync_(resync),
      clock_(clock),
      resyncNow_(std::move(resyncNow)),
      nextResync_(clock.Now() + resync) {}

void Listener::Push(Notification n) {
  base::MutexLock lock(mu_);
  queue_.push_back(std::move(n));
  cv_.Signal();
}

void Listener::Start(std::string threadName) {
  thread_ = std::thread([this, threadName] {
    base::SetThreadName(threadName);
    Run();
  });
}

void Listener::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    cv_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void Listener::Run() {
  for (;;) {
    Notification n;
    {
      base::MutexLock lock(mu_);
      while (!stopped_ && queue_.empty() && !resyncDue()) {
        if (resync_.count() > 0) {
          cv_.WaitUntil(mu_, clock_, nextResync_);
        } else {
          cv_.Wait(mu_);
        }
      }
      if (stopped_) return;
      if (resyncDue()) {
        nextResync_ = clock_.Now() + resync_;
        // Queued behind what is waiting; resyncNow takes the informer's
        // lock, which is never taken while holding ours.
        lock.Unlock();
        try {
          resyncNow_(*this);
        } catch (const std::exception& e) {
          // Last resort: this round is lost, the next comes at its time.
          CLOG_ERROR("watch cache resync failed: %s", e.what());
        }
        continue;
      }
      n = std::move(queue_.front());
      queue_.pop_front();
    }
    // Last resort: a handler's fault loses this notification, not the
    // ones after it.
    try {
      switch (n.kind) {
        case Notification::kAdd:
          if (handlers_.onAdd) handlers_.onAdd(n.newObj);
          break;
        case Notification::kUpdate:
          if (handlers_.onUpdate) handlers_.onUpdate(n.oldObj, n.newObj);
          break;
        case Notification::kDelete:
          if (handlers_.onDelete) handlers_.onDelete(n.oldObj);
          break;
      }
    } catch (const std::exception& e) {
      CLOG_ERROR("watch cache handler failed: %s", e.what());
    }
  }
}

bool Listener::resyncDue() const { return resync_.count() > 0 && clock_.Now() >= nextResync_; }

}  // namespace corvane::kube
