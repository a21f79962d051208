// FakeInformer is a watch cache with no watch: the test fills its store, says
// when it is synced and delivers notifications to the handlers by Add and
// Update. Handlers are added before the test delivers anything.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "pkg/kubecache/informer.h"
#include "pkg/util/keys.h"
#include "tests/fakes/fake_store.h"

namespace corvane::fakes {

class FakeInformer : public kube::Informer {
 public:
  kube::Store& GetStore() override { return store; }
  bool HasSynced() const override { return synced.load(); }
  void AddEventHandler(kube::EventHandlers h, std::chrono::nanoseconds resync) override {
    handlers.push_back(std::move(h));
    resyncPeriods.push_back(resync);
  }
  // Notifications as the cache would deliver them.
  void Add(kube::ObjectPtr obj) {
    store.Put(obj);
    for (auto& h : handlers) h.onAdd(obj);
  }
  void Update(kube::ObjectPtr obj) {
    kube::ObjectPtr old = store.Get(util::KeyOf(*obj->Meta()));
    store.Put(obj);
    for (auto& h : handlers) h.onUpdate(old, obj);
  }

  FakeStore store;
  std::atomic<bool> synced{false};
  std::vector<kube::EventHandlers> handlers;
  std::vector<std::chrono::nanoseconds> resyncPeriods;
};

}  // namespace corvane::fakes
