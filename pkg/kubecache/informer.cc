#include "pkg/kubecache/informer.h"

#include <simdjson.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/memory.h"
#include "pkg/base/mutex.h"
#include "pkg/base/thread_name.h"
#include "pkg/kubecache/list_page.h"
#include "pkg/log/log.h"
#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

using Decoder = ObjectDecoder;

template <typename T>
Decoder DecodeAs(const DecodeOptions& options) {
  return [options](std::string_view json, ObjectPtr* out) {
    std::shared_ptr<T> obj;
    if (auto err = T::FromJson(json, options, &obj)) return err;
    *out = std::move(obj);
    return base::Error();
  };
}

// ---- store --------------------------------------------------------------------

bool ParseVersion(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

class store : public Store {
 public:
  base::Error GetByKey(std::string_view key, ObjectPtr* out, bool* exists) const override {
    base::ReaderMutexLock lock(mu_);
    auto it = items_.find(std::string(key));
    *exists = it != items_.end();
    *out = *exists ? it->second : nullptr;
    return {};
  }
  std::vector<ObjectPtr> List() const override {
    base::ReaderMutexLock lock(mu_);
    std::vector<ObjectPtr> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  base::Error Update(ObjectPtr obj) override {
    if (!obj || !obj->Meta()) return base::Error::New("store update: object has no metadata");
    // A write's answer can arrive after the watch has already delivered a
    // later change of the same object; storing it then would take the cache
    // back in time until the next event.
    base::WriterMutexLock lock(mu_);
    ObjectPtr& slot = items_[util::KeyOf(*obj->Meta())];
    uint64_t stored = 0, incoming = 0;
    if (slot && slot->Meta() && ParseVersion(slot->Meta()->resourceVersion, &stored) &&
        ParseVersion(obj->Meta()->resourceVersion, &incoming) && incoming < stored) {
      return {};
    }
    slot = std::move(obj);
    return {};
  }

  // True when the object stored under `key` has a newer resourceVersion than
  // `meta`. Versions are compared as numbers only when both are numbers, as
  // the API servers in use write them; otherwise nothing is assumed.
  bool HoldsNewerThan(const std::string& key, const ObjectMeta& meta) const {
    base::ReaderMutexLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !it->second->Meta()) return false;
    uint64_t stored = 0, incoming = 0;
    return ParseVersion(it->second->Meta()->resourceVersion, &stored) &&
           ParseVersion(meta.resourceVersion, &incoming) && incoming < stored;
  }

  // Puts `obj` in place and returns the object it replaced (or null).
  ObjectPtr Put(const std::string& key, ObjectPtr obj) {
    base::WriterMutexLock lock(mu_);
    auto& slot = items_[key];
    ObjectPtr old = std::move(slot);
    slot = std::move(obj);
    return old;
  }
  ObjectPtr Remove(const std::string& key) {
    base::WriterMutexLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    ObjectPtr old = std::move(it->second);
    items_.erase(it);
    return old;
  }
  // A copy of the whole map, for relists and resyncs.
  std::unordered_map<std::string, ObjectPtr> Snapshot() const {
    base::ReaderMutexLock lock(mu_);
    return items_;
  }
  void Replace(std::unordered_map<std::string, ObjectPtr> items) {
    base::WriterMutexLock lock(mu_);
    items_ = std::move(items);
  }

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, ObjectPtr> items_ GUARDED_BY(mu_);
};

// ---- listener -----------------------------------------------------------------

struct notification {
  enum Kind { kAdd, kUpdate, kDelete } kind;
  ObjectPtr oldObj;
  ObjectPtr newObj;
};

// One registered set of handlers with its own unbounded queue and thread, so
// that a slow handler delays only itself and never loses a notification.
class listener {
 public:
  // `resyncNow` queues every cached object for this listener; it is called
  // on the listener's own thread each time its resync period has passed, so
  // a cache needs no timer thread of its own.
  listener(EventHandlers handlers, std::chrono::nanoseconds resync, base::Clock& clock,
           std::function<void(listener&)> resyncNow)
      : handlers_(std::move(handlers)),
        resync_(resync),
        clock_(clock),
        resyncNow_(std::move(resyncNow)),
        nextResync_(clock.Now() + resync) {}

  void Push(notification n) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(n));
    cv_.Signal();
  }
  void Start(std::string threadName) {
    thread_ = std::thread([this, threadName] {
      base::SetThreadName(threadName);
      Run();
    });
  }
  void Stop() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      notification n;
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
          case notification::kAdd:
            if (handlers_.onAdd) handlers_.onAdd(n.newObj);
            break;
          case notification::kUpdate:
            if (handlers_.onUpdate) handlers_.onUpdate(n.oldObj, n.newObj);
            break;
          case notification::kDelete:
            if (handlers_.onDelete) handlers_.onDelete(n.oldObj);
            break;
        }
      } catch (const std::exception& e) {
        CLOG_ERROR("watch cache handler failed: %s", e.what());
      }
    }
  }

  bool resyncDue() const REQUIRES(mu_) {
    return resync_.count() > 0 && clock_.Now() >= nextResync_;
  }

  const EventHandlers handlers_;
  const std::chrono::nanoseconds resync_;
  base::Clock& clock_;
  const std::function<void(listener&)> resyncNow_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<notification> queue_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  base::Clock::TimePoint nextResync_ GUARDED_BY(mu_);
  std::thread thread_;  // started and joined by the informer, under its own lock
};

// ---- informer -----------------------------------------------------------------

class informer : public Informer {
 public:
  informer(ClientPtr client, Resource resource, std::string ns, Decoder decode,
           const InformerFactoryOptions& o)
      : client_(std::move(client)),
        resource_(resource),
        ns_(resource.namespaced ? std::move(ns) : std::string()),
        decode_(decode),
        clock_(o.clock ? *o.clock : base::RealClock()),
        pageSize_(o.pageSize),
        initialBackoff_(o.initialBackoff),
        maxBackoff_(o.maxBackoff),
        watchTimeout_(o.watchTimeout) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~informer() override { Stop(); }

  Store& GetStore() override { return store_; }
  bool HasSynced() const override { return synced_.load(); }

  void AddEventHandler(EventHandlers handlers, std::chrono::nanoseconds resyncPeriod) override {
    auto l = std::make_shared<listener>(std::move(handlers), resyncPeriod, clock_,
                                        [this](listener& l) { resync(l); });
    base::MutexLock lock(mu_);
    // A late handler first hears of every object already cached.
    for (auto& [k, obj] : store_.Snapshot()) l->Push({notification::kAdd, nullptr, obj});
    listeners_.push_back(l);
    if (started_ && !stopped_) l->Start(threadName("handler"));
  }

  void Start() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    for (auto& l : listeners_) l->Start(threadName("handler"));
    reflector_ = std::thread([this] { RunReflector(); });
  }

  void Stop() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<listener>> listeners;
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      listeners = listeners_;
      stopCv_.SignalAll();
    }
    cancel_();
    if (reflector_.joinable()) reflector_.join();
    for (auto& l : listeners) l->Stop();
  }

 private:
  // The name of one of this informer's threads, short enough for the kernel
  // to keep: "watch-pvc", "handler-lease".
  std::string threadName(std::string_view role) const {
    std::string_view kind = resource_.plural;
    if (kind == kPersistentVolumes.plural) kind = "pv";
    if (kind == kPersistentVolumeClaims.plural) kind = "pvc";
    if (kind == kLeases.plural) kind = "lease";
    return std::string(role) + "-" + std::string(kind);
  }

  // Queues every cached object as an update to itself for `l`, whose resync
  // period has passed; nothing before the cache has synced.
  void resync(listener& l) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (stopped_ || !synced_.load()) return;
    for (auto& [key, obj] : store_.Snapshot()) l.Push({notification::kUpdate, obj, obj});
  }

  std::string What() const {
    return ns_.empty() ? std::string(resource_.plural)
                       : std::string(resource_.plural) + " in " + ns_;
  }

  // Lists, then watches from the list's version; watches again after a
  // watch ends and lists again only when the server forgot the version.
  void RunReflector() {
    base::SetThreadName(threadName("watch"));
    auto backoff = initialBackoff_;
    bool needList = true;
    std::string rv;
    while (!ctx_.Done()) {
      base::Error err;
      bool listed = false;
      bool progressed = false;
      // Last resort: a fault met in one list or watch is a failed attempt,
      // retried after the back-off like any other.
      try {
        if (needList) {
          err = ListAndReplace(&rv);
          if (!err) needList = false;
          listed = !err;
          // The list's pages and the objects it replaced are freed by now.
          if (listed) base::ReturnFreeMemory();
        }
        progressed = listed;
        if (!err) err = WatchFrom(&rv, &progressed);
      } catch (const std::exception& e) {
        err = base::Errorf("unexpected failure: %s", e.what());
        CLOG_ERROR("watch cache of %s: %v", What(), err);
      }
      if (progressed) backoff = initialBackoff_;
      // The server ended the watch: resume at once, unless it ends them
      // without delivering anything (then pace the retries).
      if (!err && progressed) continue;
      if (ctx_.Done()) break;
      if (err && err.Find(base::kHttpDomain).code() == 410) {
        // "too old resource version" or an expired continue token. A watch
        // that finds its version compacted lists again at once; a listing
        // that keeps failing so waits like any other failure.
        CLOG_V_INFO(4, "watch cache of %s: %v; listing again", What(), err);
        rv.clear();
        if (!needList) {
          needList = true;
          continue;
        }
        needList = true;
      }
      if (err)
        CLOG_WARNING("watch cache of %s: %v; retrying in %s", What(), err,
                     base::FormatDuration(backoff));
      SleepFor(backoff);
      backoff = std::min(maxBackoff_, backoff * 2);
    }
  }

  void SleepFor(std::chrono::nanoseconds d) EXCLUDES(mu_) {
    auto until = clock_.Now() + d;
    base::MutexLock lock(mu_);
    while (!stopped_ && clock_.Now() < until) stopCv_.WaitUntil(mu_, clock_, until);
  }

  base::Error ListAndReplace(std::string* rv) {
    ListPage result;
    std::string continueToken;
    for (;;) {
      std::string body;
      ListOptions opts;
      opts.limit = pageSize_;
      opts.continueToken = continueToken;
      if (auto err = client_->List(ctx_, resource_, ns_, opts, &body))
        return base::Errorf("list: %w", err);
      if (ctx_.Done()) return ctx_.Err();
      if (auto err = ParseListPage(body, decode_, &parser_, &result, &continueToken))
        return base::Errorf("list: %w", err);
      if (continueToken.empty()) break;
    }
    if (result.resourceVersion.empty())
      return base::Error::New("list: the answer carries no resourceVersion");

    // Tell the handlers what changed since the last listing, in one go so
    // that no watch notification slips in between, and only once the store
    // holds the new state (as it does for every watch notification).
    {
      base::MutexLock lock(mu_);
      auto old = store_.Snapshot();
      std::vector<notification> changes;
      for (auto& [key, obj] : result.items) {
        auto it = old.find(key);
        if (it == old.end()) {
          changes.push_back({notification::kAdd, nullptr, obj});
        } else if (it->second->Meta()->resourceVersion != obj->Meta()->resourceVersion) {
          changes.push_back({notification::kUpdate, it->second, obj});
        } else {
          obj = it->second;  // unchanged: keep the cached object (and any local update)
        }
      }
      for (auto& [key, obj] : old) {
        if (result.items.count(key)) continue;
        // Gone while no watch was looking: its last state is all we know.
        changes.push_back(
            {notification::kDelete, std::make_shared<DeletedFinalStateUnknown>(key, obj), nullptr});
      }
      store_.Replace(std::move(result.items));
      for (const auto& n : changes)
        for (auto& l : listeners_) l->Push(n);
    }
    *rv = result.resourceVersion;
    if (!synced_.exchange(true)) CLOG_V_INFO(4, "watch cache of %s synced", What());
    return {};
  }

  base::Error WatchFrom(std::string* rv, bool* progressed) {
    WatchOptions opts;
    opts.resourceVersion = *rv;
    opts.allowBookmarks = true;
    // Spread the re-watches of many caches over time, as servers expect.
    static thread_local std::mt19937 rng{std::random_device{}()};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(watchTimeout_).count();
    opts.timeoutSeconds = secs > 0 ? secs + int64_t(rng() % uint64_t(secs)) : 0;
    base::Error handlerErr;
    base::Error err = client_->Watch(resource_, ns_, opts, ctx_, [&](const WatchEvent& ev) {
      if (ev.type == "BOOKMARK") {
        std::string v;
        if (ExtractResourceVersion(ev.object, &v) && !v.empty()) *rv = v;
        *progressed = true;
        return true;
      }
      ObjectPtr obj;
      if (auto e = decode_(ev.object, &obj)) {
        handlerErr = base::Errorf("watch event %s: %v", ev.type, e);
        return false;
      }
      std::string key = util::KeyOf(*obj->Meta());
      {
        base::MutexLock lock(mu_);
        if (ev.type == "DELETED") {
          store_.Remove(key);
          for (auto& l : listeners_) l->Push({notification::kDelete, obj, nullptr});
        } else if (store_.HoldsNewerThan(key, *obj->Meta())) {
          // The store already holds a newer state, put there locally from a
          // write's answer; an older event still in flight must not undo it.
        } else {
          ObjectPtr old = store_.Put(key, obj);
          for (auto& l : listeners_) {
            if (old) {
              l->Push({notification::kUpdate, old, obj});
            } else {
              l->Push({notification::kAdd, nullptr, obj});
            }
          }
        }
      }
      *rv = obj->Meta()->resourceVersion;
      *progressed = true;
      return true;
    });
    if (handlerErr) return handlerErr;
    return err;
  }

  static bool ExtractResourceVersion(const std::string& json, std::string* out) {
    namespace od = simdjson::ondemand;
    od::parser p;
    simdjson::padded_string padded(json);
    od::document doc;
    std::string_view v;
    if (p.iterate(padded).get(doc)) return false;
    if (doc.at_pointer("/metadata/resourceVersion").get_string().get(v)) return false;
    *out = std::string(v);
    return true;
  }

  // Constant after construction.
  const ClientPtr client_;
  const Resource resource_;
  const std::string ns_;
  const Decoder decode_;
  base::Clock& clock_;
  const int64_t pageSize_;
  const std::chrono::nanoseconds initialBackoff_;
  const std::chrono::nanoseconds maxBackoff_;
  const std::chrono::nanoseconds watchTimeout_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  store store_;
  std::atomic<bool> synced_{false};
  simdjson::ondemand::parser parser_;  // used by the reflector thread only

  // State below is protected by mu_; notifications are queued under it so
  // that every listener sees them in one order.
  base::Mutex mu_;
  base::CondVar stopCv_;  // ends the reflector's back-off sleep
  std::vector<std::shared_ptr<listener>> listeners_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Started by Start under mu_; joined by Stop after stopped_ is set, which
  // keeps Start from starting it again.
  std::thread reflector_;
};

class informerFactory : public InformerFactory {
 public:
  informerFactory(ClientPtr client, InformerFactoryOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}
  ~informerFactory() override { Shutdown(); }

  Informer& PersistentVolumes() override {
    return Get(kPersistentVolumes, DecodeAs<PersistentVolume>(options_.decode));
  }
  Informer& PersistentVolumeClaims() override {
    return Get(kPersistentVolumeClaims, DecodeAs<PersistentVolumeClaim>(options_.decode));
  }
  Informer& Leases() override { return Get(kLeases, DecodeAs<Lease>(options_.decode)); }

  void Start() override {
    base::MutexLock lock(mu_);
    if (shutdown_) return;
    for (auto& [name, inf] : informers_) inf->Start();
  }

  void Shutdown() override {
    base::MutexLock lock(mu_);
    shutdown_ = true;
    for (auto& [name, inf] : informers_) inf->Stop();
  }

 private:
  Informer& Get(const Resource& r, Decoder decode) {
    base::MutexLock lock(mu_);
    auto& slot = informers_[r.plural];
    if (!slot) slot = std::make_unique<informer>(client_, r, options_.namespace_, decode, options_);
    return *slot;
  }

  const ClientPtr client_;
  const InformerFactoryOptions options_;
  base::Mutex mu_;
  std::map<std::string_view, std::unique_ptr<informer>> informers_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace

InformerFactoryPtr NewInformerFactory(ClientPtr client, InformerFactoryOptions options) {
  return std::make_unique<informerFactory>(std::move(client), std::move(options));
}

}  // namespace corvane::kube
