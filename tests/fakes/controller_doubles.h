// Doubles at the controller's seams, shared by its tests: watch caches and
// their factory, an event broadcaster that records, a scriptable modifier
// and a rate limiter that records the delays it hands out. The cluster
// client and the objects come from tests/fakes.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/controller/controller.h"
#include "pkg/events/recorder.h"
#include "pkg/modifier/modifier.h"
#include "pkg/util/keys.h"
#include "pkg/workqueue/rate_limiting_queue.h"
#include "tests/fakes/fake_cluster_client.h"
#include "tests/fakes/objects.h"

namespace corvane::controller::testing {

// ---- Objects ----

inline std::shared_ptr<kube::PersistentVolumeClaim> Pvc(const std::string& ns,
                                                           const std::string& name,
                                                           kube::StringMap annotations,
                                                           const std::string& volumeName = "pv-1",
                                                           const std::string& phase = "Bound") {
  // The object is built from JSON through the fakes' own builders, so a claim made here and one a
  // test makes straight from PvcJson take the same route.
  return fakes::CachedPvc(fakes::PvcJson(ns, name, volumeName, annotations, phase));
}

// The fixed driver name equals the one FakeModifier::Name returns and Harness passes to the
// controller. A volume of another driver has to be built from fakes::PvJson directly.
inline std::shared_ptr<kube::PersistentVolume> Pv(const std::string& name,
                                                     kube::StringMap annotations,
                                                     const std::string& handle = "vol-1") {
  return fakes::CachedPv(fakes::PvJson(name, "disk-driver", handle, annotations));
}

// An object of a kind the controller does not expect in its caches.
class OddObject final : public kube::Object {
 public:
  explicit OddObject(bool withMeta) : withMeta_(withMeta) { meta_.name = "odd"; }
  std::string_view Kind() const override { return "Odd"; }
  // With withMeta false this returns null even though meta_ is filled. FakeStore::Update and the
  // one-argument Put dereference Meta(), so such an object must enter the store through the Put
  // that takes a key.
  const kube::ObjectMeta* Meta() const override { return withMeta_ ? &meta_ : nullptr; }
  std::string ToJson() const override { return R"({"kind":"Odd"})"; }

 private:
  bool withMeta_;
  kube::ObjectMeta meta_;
};

// ---- Watch caches ----

class FakeStore : public kube::Store {
 public:
  // A missing key is not an error: exists becomes false, out becomes null and the returned error
  // is empty. When getError is set the call returns first and leaves both outputs untouched.
  base::Error GetByKey(std::string_view key, kube::ObjectPtr* out, bool* exists) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (getError) return getError;
    auto it = objects_.find(std::string(key));
    *exists = it != objects_.end();
    *out = *exists ? it->second : nullptr;
    return {};
  }
  // Returns a snapshot in key order. The objects themselves are shared with the store, not cloned.
  std::vector<kube::ObjectPtr> List() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<kube::ObjectPtr> all;
    for (const auto& [k, v] : objects_) all.push_back(v);
    return all;
  }
  // Inserts the object when its key is absent. With updateError set, the map keeps its old entry.
  base::Error Update(kube::ObjectPtr obj) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (updateError) return updateError;
    objects_[util::KeyOf(*obj->Meta())] = obj;
    return {};
  }
  void Put(const std::string& key, kube::ObjectPtr obj) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[key] = std::move(obj);
  }
  // Takes no lock itself, because the overload it calls locks mu_ and a std::mutex can't be locked
  // twice by one thread.
  void Put(kube::ObjectPtr obj) { Put(util::KeyOf(*obj->Meta()), obj); }
  void Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_.erase(key);
  }
  // Ignores getError, so a test can still look at the contents while GetByKey is made to fail.
  kube::ObjectPtr Get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : it->second;
  }

  // An empty error means success. A set one is returned by every GetByKey call until the test
  // clears it; updateError does the same for Update.
  base::Error getError;
  base::Error updateError;

 private:
  mutable std::mutex mu_;
  std::map<std::string, kube::ObjectPtr> objects_;
};

// Runs no thread and no timer: Add and Update call the handlers on the caller's thread, in the
// order they were registered, and return when the last one has finished.
class FakeInformer : public kube::Informer {
 public:
  kube::Store& GetStore() override { return store; }
  bool HasSynced() const override { return synced.load(); }
  void AddEventHandler(kube::EventHandlers h, std::chrono::nanoseconds resync) override {
    // The handler and its resync period are stored at the same index of the two vectors. The
    // period is only recorded and triggers nothing.
    handlers.push_back(std::move(h));
    resyncPeriods.push_back(resync);
  }
  // Notifications as the cache would deliver them.
  void Add(kube::ObjectPtr obj) {
    // The store is filled before the handlers run, so a handler that looks the object up by key
    // already finds it.
    store.Put(obj);
    for (auto& h : handlers) h.onAdd(obj);
  }
  void Update(kube::ObjectPtr obj) {
    // The old object must be fetched before Put replaces it, or handlers would get the new one
    // twice. It is null when the key was not in the store.
    kube::ObjectPtr old = store.Get(util::KeyOf(*obj->Meta()));
    store.Put(obj);
    for (auto& h : handlers) h.onUpdate(old, obj);
  }

  FakeStore store;
  // Starts false, and nothing here sets it, not even the factory's Start. A test has to set it to
  // make HasSynced return true.
  std::atomic<bool> synced{false};
  std::vector<kube::EventHandlers> handlers;
  std::vector<std::chrono::nanoseconds> resyncPeriods;
};

// Hands out references to its own members, so they are valid only as long as the factory lives.
// Start and Shutdown just count their calls.
class FakeInformerFactory : public kube::InformerFactory {
 public:
  kube::Informer& PersistentVolumes() override { return pvs; }
  kube::Informer& PersistentVolumeClaims() override { return pvcs; }
  kube::Informer& Leases() override { return leases; }
  void Start() override { ++starts; }
  void Shutdown() override { ++shutdowns; }

  FakeInformer pvs, pvcs, leases;
  std::atomic<int> starts{0}, shutdowns{0};
};

// ---- Events ----

struct RecordedEvent {
  std::string object;  // namespace/name
  std::string type, reason, message;
  bool operator==(const RecordedEvent&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows the event's text.
inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
  return os << "{" << e.object << " " << e.type << " " << e.reason << " " << e.message << "}";
}

class RecordingRecorder : public events::EventRecorder {
 public:
  void Event(const kube::Object& obj, std::string_view type, std::string_view reason,
             std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The views are copied into strings because their characters need not outlive the call. The
    // object must have metadata, as Meta() is dereferenced.
    events_.push_back({util::KeyOf(*obj.Meta()), std::string(type), std::string(reason),
                       std::string(message)});
  }
  std::vector<RecordedEvent> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

// Records the set-up calls in order in steps, for example "recorder x" for NewRecorder("x"). Each
// NewRecorder call returns the same recorder, whatever the component, which lets a test read all
// events in one place. Shutdown is counted but not added to steps.
class FakeBroadcaster : public events::EventBroadcaster {
 public:
  explicit FakeBroadcaster(std::shared_ptr<RecordingRecorder> recorder)
      : recorder_(std::move(recorder)) {}
  void StartLogging() override { steps.push_back("logging"); }
  void StartRecordingToSink(kube::ClientPtr client) override {
    steps.push_back("sink");
    sinkClient = client;
  }
  std::shared_ptr<events::EventRecorder> NewRecorder(std::string component) override {
    steps.push_back("recorder " + component);
    return recorder_;
  }
  void Shutdown() override { ++*shutdowns; }

  std::vector<std::string> steps;
  kube::ClientPtr sinkClient;
  // Shared so that the count can still be read after the broadcaster, whose ownership Harness
  // gives away, is gone.
  std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<RecordingRecorder> recorder_;
};

// ---- Modifier ----

struct ModifyCall {
  std::string pv;
  std::string handle;
  kube::StringMap params;
  kube::StringMap reqContext;
};

class FakeModifier : public modifier::Modifier {
 public:
  // The call is recorded before the hook runs, so WaitForCalls(1) can return while that first call
  // is still in progress.
  base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                     const kube::StringMap& reqContext) override {
    // The hook is copied under the lock and run after its release. A hook that blocks therefore
    // doesn't stop other threads from using Modify, Calls or WaitForCalls.
    std::function<base::Error(const kube::PersistentVolume&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({pv.metadata.name, pv.csi ? pv.csi->volumeHandle : "", params, reqContext});
      hook = onModify;
    }
    cv_.notify_all();
    if (hook) return hook(pv);
    return result;
  }
  std::string Name() const override { return "disk-driver"; }

  std::vector<ModifyCall> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until at least `n` calls were made (or 10 s passed).
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns the predicate's final value, so it is false only if fewer than n calls were recorded
    // by the deadline.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

  base::Error result;
  // Runs in place of returning `result` when set (set before use).
  std::function<base::Error(const kube::PersistentVolume&)> onModify;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ModifyCall> calls_;
};

// ---- Back-off ----

// Hands out fixed short delays and records, per key, how often it was asked
// and forgotten.
class RecordingRateLimiter : public workqueue::RateLimiter {
 public:
  explicit RecordingRateLimiter(std::chrono::nanoseconds delay) : delay_(delay) {}
  std::chrono::nanoseconds When(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts per key until Forget, while whens_ is a total that never goes down. After When("a")
    // twice and Forget("a"), NumRequeues("a") is 0, Whens() is 2 and Forgets() is 1.
    ++failures_[std::string(key)];
    ++whens_;
    return delay_;
  }
  void Forget(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.erase(std::string(key));
    // Counted even when the key had no failures recorded.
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
  mutable std::mutex mu_;
  std::map<std::string, int> failures_;
  int whens_ = 0, forgets_ = 0;
};

// ---- A controller wired to the doubles above ----

struct Harness {
  // Each raw pointer is taken before its unique_ptr is moved away, since the moved-from pointer is
  // null afterwards. The member initializers have already run here, so recorder, modifier and
  // client exist.
  explicit Harness(bool retry = true, std::chrono::nanoseconds delay = std::chrono::milliseconds(1),
                   std::chrono::nanoseconds resync = std::chrono::minutes(10)) {
    auto f = std::make_unique<FakeInformerFactory>();
    factory = f.get();
    auto b = std::make_unique<FakeBroadcaster>(recorder);
    broadcaster = b.get();
    broadcasterShutdowns = b->shutdowns;
    auto l = std::make_unique<RecordingRateLimiter>(delay);
    limiter = l.get();
    ControllerOptions options;
    options.broadcaster = std::move(b);
    options.syncPollInterval = std::chrono::milliseconds(5);
    controller =
        std::make_unique<modifyController>("disk-driver", modifier, client, resync, std::move(f),
                                           std::move(l), retry, std::move(options));
  }

  // Puts a PV in the cache and on the fake API server.
  void AddPV(const std::shared_ptr<kube::PersistentVolume>& pv) {
    // Goes straight to the store, so no onAdd handler runs. Use factory->pvs.Add to notify the
    // handlers as well.
    factory->pvs.store.Put(pv);
    client->Upsert(kube::kPersistentVolumes, pv->ToJson());
  }
  // Fills the cache only; unlike AddPV, it puts nothing on the fake API server.
  void AddPVC(const std::shared_ptr<kube::PersistentVolumeClaim>& pvc) {
    factory->pvcs.store.Put(pvc);
  }
  std::shared_ptr<const kube::PersistentVolume> CachedPV(const std::string& name) {
    // Null when the name is not cached or the cached object is of another type, such as OddObject.
    return std::dynamic_pointer_cast<const kube::PersistentVolume>(factory->pvs.store.Get(name));
  }

  std::shared_ptr<FakeModifier> modifier = std::make_shared<FakeModifier>();
  std::shared_ptr<fakes::FakeClusterClient> client = std::make_shared<fakes::FakeClusterClient>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
  std::shared_ptr<std::atomic<int>> broadcasterShutdowns;
  // Owned by the controller.
  FakeInformerFactory* factory = nullptr;
  // Like the other two raw pointers, not to be used once the controller is reset.
  FakeBroadcaster* broadcaster = nullptr;
  RecordingRateLimiter* limiter = nullptr;
  // Declared last so that it is destroyed first, while the modifier, client and recorder members
  // still exist.
  std::unique_ptr<modifyController> controller;
};

}  // namespace corvane::controller::testing
