#include "pkg/kubecache/informer.h"

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/log/log.h"
#include "pkg/util/keys.h"

namespace corvane::kube {
namespace {

class informer : public RunningInformer, private ReflectorTarget {
 public:
  informer(ClientPtr client, const Resource& resource, std::string ns, ObjectDecoder decode,
           const ReflectorOptions& o)
      : resource_(resource),
        clock_(o.clock ? *o.clock : base::RealClock()),
        reflector_(std::move(client), resource, ns, decode, *this, o,
                   ns.empty() || !resource.namespaced
                       ? std::string(resource.plural)
                       : std::string(resource.plural) + " in " + ns) {}
  ~informer() override { Stop(); }

  Store& GetStore() override { return store_; }
  bool HasSynced() const override { return synced_.load(); }

  void AddEventHandler(EventHandlers handlers, std::chrono::nanoseconds resyncPeriod) override {
    auto l = std::make_shared<Listener>(std::move(handlers), resyncPeriod, clock_,
                                        [this](Listener& l) { resync(l); });
    base::MutexLock lock(mu_);
    // A late handler first hears of every object already cached.
    for (const ObjectPtr& obj : store_.Snapshot()) l->Push({Notification::kAdd, nullptr, obj});
    listeners_.push_back(l);
    if (started_ && !stopped_) l->Start(threadName("handler"));
  }

  void Start() override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    for (auto& l : listeners_) l->Start(threadName("handler"));
    reflector_.Start(threadName("watch"));
  }

  void Stop() override EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      listeners = listeners_;
    }
    reflector_.Stop();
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
  void resync(Listener& l) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (stopped_ || !synced_.load()) return;
    for (const ObjectPtr& obj : store_.Snapshot()) l.Push({Notification::kUpdate, obj, obj});
  }

  // Tells the handlers what changed since the last complete set, in one go
  // so that no watch notification slips in between, and only once the store
  // holds the new state (as it does for every watch notification).
  void Replace(ObjectSet items) override EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      auto old = store_.Snapshot();
      std::vector<Notification> changes;
      std::vector<ObjectPtr> unchanged;
      for (const ObjectPtr& obj : items) {
        auto it = old.find(obj);
        if (it == old.end()) {
          changes.push_back({Notification::kAdd, nullptr, obj});
        } else if ((*it)->Meta()->resourceVersion != obj->Meta()->resourceVersion) {
          changes.push_back({Notification::kUpdate, *it, obj});
        } else {
          unchanged.push_back(*it);
        }
      }
      // Unchanged: keep the cached object (and any local update).
      for (ObjectPtr& obj : unchanged) Upsert(&items, std::move(obj));
      for (const ObjectPtr& obj : old) {
        if (items.count(obj)) continue;
        // Gone while no watch was looking: its last state is all we know.
        changes.push_back({Notification::kDelete,
                           std::make_shared<DeletedFinalStateUnknown>(util::KeyOf(*obj->Meta()), obj),
                           nullptr});
      }
      store_.Replace(std::move(items));
      for (const auto& n : changes)
        for (auto& l : listeners_) l->Push(n);
    }
    if (!synced_.exchange(true)) CLOG_V_INFO(4, "watch cache of %s synced", resource_.plural);
  }

  void Apply(std::string_view type, ObjectPtr obj) override EXCLUDES(mu_) {
    std::string key = util::KeyOf(*obj->Meta());
    base::MutexLock lock(mu_);
    if (type == "DELETED") {
      store_.Remove(key);
      for (auto& l : listeners_) l->Push({Notification::kDelete, obj, nullptr});
    } else if (store_.HoldsNewerThan(key, *obj->Meta())) {
      // The store already holds a newer state, put there locally from a
      // write's answer; an older event still in flight must not undo it.
    } else {
      ObjectPtr old = store_.Put(obj);
      for (auto& l : listeners_) {
        if (old) {
          l->Push({Notification::kUpdate, old, obj});
        } else {
          l->Push({Notification::kAdd, nullptr, obj});
        }
      }
    }
  }

  const Resource resource_;
  base::Clock& clock_;
  ObjectStore store_;
  std::atomic<bool> synced_{false};

  // State below is protected by mu_; notifications are queued under it so
  // that every listener sees them in one order.
  base::Mutex mu_;
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Started by Start under mu_; stopped by Stop after stopped_ is set, which
  // keeps Start from starting it again.
  Reflector reflector_;
};

}  // namespace

std::unique_ptr<RunningInformer> NewInformer(ClientPtr client, const Resource& resource,
                                             std::string ns, ObjectDecoder decode,
                                             const ReflectorOptions& options) {
  return std::make_unique<informer>(std::move(client), resource, std::move(ns), decode, options);
}

}  // namespace corvane::kube
