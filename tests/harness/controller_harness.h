// Harness builds a controller (through its test seam) and a reconciliation
// wired to the same doubles of tests/fakes (watch caches, events, modifier,
// back-off and the cluster client), plus builders of the objects its tests
// put in the caches.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/controller/controller.h"
#include "pkg/controller/controller_seam.h"
#include "pkg/controller/sync.h"
#include "tests/fakes/fake_cluster_client.h"
#include "tests/fakes/fake_informer_factory.h"
#include "tests/fakes/fake_object.h"
#include "tests/fakes/fake_modifier.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/recording_broadcaster.h"
#include "tests/fakes/recording_rate_limiter.h"
#include "tests/fakes/recording_recorder.h"

namespace corvane::fakes {

inline std::shared_ptr<kube::PersistentVolumeClaim> Pvc(const std::string& ns,
                                                           const std::string& name,
                                                           kube::StringMap annotations,
                                                           const std::string& volumeName = "pv-1",
                                                           const std::string& phase = "Bound") {
  return CachedPvc(fakes::PvcJson(ns, name, volumeName, annotations, phase));
}

inline std::shared_ptr<kube::PersistentVolume> Pv(const std::string& name,
                                                     kube::StringMap annotations,
                                                     const std::string& handle = "vol-1") {
  return CachedPv(fakes::PvJson(name, "disk-driver", handle, annotations));
}

// An object of a kind the controller does not expect in its caches, with or
// without metadata.
inline std::shared_ptr<FakeObject> OddObject(bool withMeta) {
  auto obj = std::make_shared<FakeObject>("Odd", R"({"kind":"Odd"})");
  if (withMeta) {
    obj->meta->name = "odd";
  } else {
    obj->meta.reset();
  }
  return obj;
}

// A controller wired to the doubles, neither started nor running, and a
// reconciliation over the same caches, modifier, client and recorder.
struct Harness {
  explicit Harness(bool retry = true, std::chrono::nanoseconds delay = std::chrono::milliseconds(1),
                   std::chrono::nanoseconds resync = std::chrono::minutes(10)) {
    auto f = std::make_unique<FakeInformerFactory>();
    factory = f.get();
    auto b = std::make_unique<RecordingBroadcaster>(recorder);
    broadcaster = b.get();
    broadcasterShutdowns = b->shutdowns;
    auto l = std::make_unique<RecordingRateLimiter>(delay);
    limiter = l.get();
    controller::ControllerOptions options;
    options.broadcaster = std::move(b);
    options.syncPollInterval = std::chrono::milliseconds(5);
    controller = controller::NewModifyController("disk-driver", modifier, client, resync,
                                                 std::move(f), std::move(l), retry,
                                                 std::move(options));
    seam = &controller::SeamOf(*controller);
    sync = std::make_unique<controller::PvcReconciliation>(
        "disk-driver", modifier, client, recorder, &factory->pvs.store, &factory->pvcs.store);
  }

  // Puts a PV in the cache and on the fake API server.
  void AddPV(const std::shared_ptr<kube::PersistentVolume>& pv) {
    factory->pvs.store.Put(pv);
    client->Upsert(kube::kPersistentVolumes, pv->ToJson());
  }
  void AddPVC(const std::shared_ptr<kube::PersistentVolumeClaim>& pvc) {
    factory->pvcs.store.Put(pvc);
  }
  std::shared_ptr<const kube::PersistentVolume> CachedPV(const std::string& name) {
    return std::dynamic_pointer_cast<const kube::PersistentVolume>(factory->pvs.store.Get(name));
  }

  std::shared_ptr<FakeModifier> modifier = std::make_shared<FakeModifier>();
  std::shared_ptr<FakeClusterClient> client = std::make_shared<FakeClusterClient>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
  std::shared_ptr<std::atomic<int>> broadcasterShutdowns;
  // Owned by the controller.
  FakeInformerFactory* factory = nullptr;
  RecordingBroadcaster* broadcaster = nullptr;
  RecordingRateLimiter* limiter = nullptr;
  controller::ModifyControllerPtr controller;
  controller::ControllerSeam* seam = nullptr;  // of `controller`
  // Over the controller's caches: destroyed before it.
  std::unique_ptr<controller::PvcReconciliation> sync;
};

}  // namespace corvane::fakes
