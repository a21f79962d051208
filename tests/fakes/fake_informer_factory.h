// FakeInformerFactory hands out three FakeInformers and counts how often it
// was started and shut down.
#pragma once

#include <atomic>

#include "pkg/kubecache/factory.h"
#include "tests/fakes/fake_informer.h"

namespace corvane::fakes {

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

}  // namespace corvane::fakes
