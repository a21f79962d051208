// The broadcaster hands each recorded event to its watchers. A watcher that
// may wait (the API sink) runs on a thread of its own with a queue of at most
// kMaxQueuedEvents, so recording never waits for it; one that only writes a
// log line runs at once on the recording thread, which needs no thread and
// keeps the line in step with the caller's own. The sink correlates each
// event and writes it with a bounded retry.

#include <deque>
#include <exception>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/mutex.h"
#include "pkg/base/thread_name.h"
#include "pkg/events/correlator.h"
#include "pkg/events/event.h"
#include "pkg/events/recorder.h"
#include "pkg/log/log.h"

namespace corvane::events {
namespace {

constexpr size_t kMaxQueuedEvents = 1000;
// How long Shutdown waits for queued events to be delivered.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr int kMaxTriesPerEvent = 12;
constexpr std::chrono::seconds kSleepBetweenTries(10);

// Hands each recorded event to every watcher. Shared by the broadcaster, its
// recorders and the watcher threads, so that a recorder outliving the
// broadcaster only finds it shut down.
class eventFanOut {
 public:
  explicit eventFanOut(BroadcasterOptions options)
      : clock_(options.clock ? *options.clock : base::RealClock()) {
    std::tie(requests_, cancelRequests_) = base::Context::WithCancel(base::Context::Background());
  }

  ~eventFanOut() { Shutdown(); }

  base::Clock& clock() const { return clock_; }

  // The context of the sinks' requests. Shutdown ends it once it stops
  // draining, so that it joins the watchers without waiting on a request in
  // flight.
  const base::Context& requests() const { return requests_; }

  // Calls `handle` for each event on the recording thread; `handle` must
  // not wait.
  void AddInlineWatcher(std::function<void(const Event&)> handle) {
    base::MutexLock l(mu_);
    if (shutdown_) return;
    inline_.push_back(std::make_shared<const std::function<void(const Event&)>>(std::move(handle)));
  }

  // Starts a watcher thread that calls `handle` for each event, taking the
  // events from a queue of its own.
  void AddQueuedWatcher(std::function<void(const Event&)> handle) {
    base::MutexLock l(mu_);
    if (shutdown_) return;
    auto w = std::make_unique<queuedWatcher>();
    queuedWatcher* raw = w.get();
    w->handle = std::move(handle);
    watchers_.push_back(std::move(w));
    raw->thread = std::thread([this, raw] { runWatcher(raw); });
  }

  // Queues `event` for every queued watcher, dropping it where a queue is
  // full, then calls the inline watchers.
  void HandToWatchers(const Event& event) {
    bool dropped = false;
    std::vector<std::shared_ptr<const std::function<void(const Event&)>>> inlineWatchers;
    {
      base::MutexLock l(mu_);
      if (shutdown_) return;
      inlineWatchers = inline_;
      for (auto& w : watchers_) {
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

  void Shutdown() EXCLUDES(mu_) {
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
        const auto until = clock_.Now() + kDrainLimit;
        while (!drained() && clock_.Now() < until) idle_.WaitUntil(mu_, clock_, until);
      }
      shutdown_ = true;
      for (auto& w : watchers_) {
        w->queue.clear();
        w->ready.SignalAll();
      }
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

  // True once Shutdown began: a failed write gets no further attempt.
  bool ShuttingDown() {
    base::MutexLock l(mu_);
    return shutdown_ || draining_;
  }

  // Sleeps `d` between write attempts; the sleep ends early at shutdown.
  void SleepBetweenTries(std::chrono::nanoseconds d) {
    base::MutexLock l(mu_);
    const auto until = clock_.Now() + d;
    while (!shutdown_ && !draining_ && clock_.Now() < until) wake_.WaitUntil(mu_, clock_, until);
  }

 private:
  struct queuedWatcher {
    std::function<void(const Event&)> handle;
    std::deque<Event> queue GUARDED_BY(&eventFanOut::mu_);
    base::CondVar ready;
    std::thread thread;
  };

  void runWatcher(queuedWatcher* w) {
    base::SetThreadName("events");
    base::MutexLock l(mu_);
    while (true) {
      while (!shutdown_ && w->queue.empty()) w->ready.Wait(mu_);
      if (shutdown_) return;
      Event e = std::move(w->queue.front());
      w->queue.pop_front();
      ++busy_;
      l.Unlock();
      handleSafely(w->handle, e);
      l.Lock();
      --busy_;
      idle_.SignalAll();
    }
  }

  // True when no watcher handles or holds an event.
  bool drained() const REQUIRES(mu_) {
    if (busy_ > 0) return false;
    for (auto& w : watchers_) {
      if (!w->queue.empty()) return false;
    }
    return true;
  }

  // Last resort: a fault loses this event, not the watcher.
  static void handleSafely(const std::function<void(const Event&)>& handle, const Event& e) {
    try {
      handle(e);
    } catch (const std::exception& ex) {
      CLOG_ERRORS(base::Error::New(ex.what()), "Unable to handle event (will not retry!)",
                  {"event", log::Value::Json(EventToJson(e))});
    }
  }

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

// Turns a report about an object into an Event from `component`.
class objectEventRecorder : public EventRecorder {
 public:
  objectEventRecorder(std::shared_ptr<eventFanOut> fanOut, std::string component)
      : fanOut_(std::move(fanOut)), component_(std::move(component)) {}

  void Event(const kube::Object& obj, std::string_view type, std::string_view reason,
             std::string_view message) override {
    ObjectReference ref;
    if (auto err = ReferenceFor(obj, &ref)) {
      CLOG_ERROR("Could not construct reference to: '%s' due to: '%v'. Will not report event: "
                 "'%s' '%s' '%s'",
                 std::string(obj.Kind()), err, type, reason, message);
      return;
    }
    if (type != kNormal && type != kWarning) {
      CLOG_ERROR("Unsupported event type: '%s'", type);
      return;
    }
    const auto now = fanOut_->clock().WallNow();
    events::Event e;
    e.name = GenerateEventName(ref.name, now);
    e.namespace_ = ref.namespace_.empty() ? "default" : ref.namespace_;
    e.involvedObject = std::move(ref);
    e.reason = reason;
    e.message = message;
    e.sourceComponent = component_;
    e.firstTimestamp = e.lastTimestamp = now;
    e.count = 1;
    e.type = type;
    e.reportingController = component_;
    fanOut_->HandToWatchers(e);
  }

 private:
  const std::shared_ptr<eventFanOut> fanOut_;
  const std::string component_;
};

// Writes events through the events API, one at a time: correlates each,
// then writes it with a bounded retry.
class apiEventSink {
 public:
  apiEventSink(std::shared_ptr<eventFanOut> fanOut, kube::ClientPtr client)
      : fanOut_(std::move(fanOut)),
        client_(std::move(client)),
        correlator_(fanOut_->clock()),
        rng_(std::random_device{}()) {}

  void Record(const Event& event) {
    base::Error correlateErr;
    CorrelateResult result = correlator_.Correlate(event, &correlateErr);
    if (correlateErr) CLOG_ERRORS(correlateErr, "Could not compute the patch of a repeated event");
    if (result.skip) return;
    for (int tries = 1;; ++tries) {
      const base::Error err = writeOnce(&result.event, result.patch);
      if (!err) return;
      if (!logFailure(err, result.event)) return;  // not worth another try
      if (tries >= kMaxTriesPerEvent) {
        CLOG_ERRORS(base::Error{}, "Unable to write event (retry limit exceeded!)",
                    {"event", log::Value::Json(EventToJson(event))});
        return;
      }
      // A random first pause keeps many clients from retrying in step after
      // an API server outage.
      if (tries == 1) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        fanOut_->SleepBetweenTries(std::chrono::nanoseconds(static_cast<int64_t>(
            static_cast<double>(std::chrono::nanoseconds(kSleepBetweenTries).count()) *
            unit(rng_))));
      } else {
        fanOut_->SleepBetweenTries(kSleepBetweenTries);
      }
      if (fanOut_->ShuttingDown()) return;
    }
  }

 private:
  // The domain of the error of a request that could not be built.
  static constexpr std::string_view kUnbuildable = "event-request";

  // One attempt: a create, or a patch of a repeated event that falls back to
  // a create when the stored event is gone. Every failure comes back as the
  // returned error; one of a request that could not be built is in the
  // kUnbuildable domain.
  base::Error writeOnce(Event* event, const std::string& patch) {
    std::string out;
    base::Error err;
    try {
      if (!patch.empty()) {
        err = client_->Patch(fanOut_->requests(), kube::kEvents, event->namespace_, event->name,
                             kube::kStrategicMergePatch, patch, &out);
      }
      if (patch.empty() || isNotFound(err)) {
        // The stored event is gone (or never was): create it afresh.
        event->resourceVersion.clear();
        err = client_->Create(fanOut_->requests(), kube::kEvents, event->namespace_,
                              EventToJson(*event), &out);
      }
    } catch (const std::exception& e) {
      return base::Error::Coded(kUnbuildable, 1, e.what());
    }
    if (err) return err;
    Event stored = *event;
    MergeServerFields(out, &stored);
    correlator_.UpdateState(stored);
    return {};
  }

  // Logs the failure of an attempt; true when another attempt may succeed.
  static bool logFailure(const base::Error& err, const Event& event) {
    if (err.Find(kUnbuildable)) {
      CLOG_ERRORS(err, "Unable to construct event (will not retry!)",
                  {"event", log::Value::Json(EventToJson(event))});
      return false;
    }
    const base::Error status = err.Find(base::kHttpDomain);
    if (status && status.code() > 0) {
      // The server refused: the same request would be refused again.
      if (isAlreadyExists(status) || isNamespaceTerminating(status)) {
        CLOG_V_INFOS(5, "Server rejected event (will not retry!)",
                     {"event", log::Value::Json(EventToJson(event))}, {"err", err});
      } else {
        CLOG_ERRORS(err, "Server rejected event (will not retry!)",
                    {"event", log::Value::Json(EventToJson(event))});
      }
      return false;
    }
    CLOG_ERRORS(err, "Unable to write event (may retry after sleeping)",
                {"event", log::Value::Json(EventToJson(event))});
    return true;
  }

  static bool isNotFound(const base::Error& err) {
    const base::Error s = err.Find(base::kHttpDomain);
    return s && s.code() == 404;
  }
  static bool isAlreadyExists(const base::Error& s) {
    return s.code() == 409 && s.reason() == "AlreadyExists";
  }
  static bool isNamespaceTerminating(const base::Error& s) {
    return s.code() == 403 && s.message().find("because it is being terminated") != std::string::npos;
  }

  const std::shared_ptr<eventFanOut> fanOut_;
  const kube::ClientPtr client_;
  EventCorrelator correlator_;
  std::mt19937_64 rng_;
};

class eventBroadcaster : public EventBroadcaster {
 public:
  explicit eventBroadcaster(BroadcasterOptions options)
      : fanOut_(std::make_shared<eventFanOut>(std::move(options))) {}
  ~eventBroadcaster() override { fanOut_->Shutdown(); }

  void StartLogging() override {
    fanOut_->AddInlineWatcher([](const Event& e) {
      CLOG_INFO("Event(%s): type: '%s' reason: '%s' %s", FormatReference(e.involvedObject), e.type,
                e.reason, e.message);
    });
  }

  void StartRecordingToSink(kube::ClientPtr client) override {
    auto sink = std::make_shared<apiEventSink>(fanOut_, std::move(client));
    fanOut_->AddQueuedWatcher([sink](const Event& e) { sink->Record(e); });
  }

  std::shared_ptr<EventRecorder> NewRecorder(std::string component) override {
    return std::make_shared<objectEventRecorder>(fanOut_, std::move(component));
  }

  void Shutdown() override { fanOut_->Shutdown(); }

 private:
  const std::shared_ptr<eventFanOut> fanOut_;
};

}  // namespace

std::unique_ptr<EventBroadcaster> NewBroadcaster(BroadcasterOptions options) {
  return std::make_unique<eventBroadcaster>(std::move(options));
}

}  // namespace corvane::events
