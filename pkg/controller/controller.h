// The modification controller of one term of leadership. It watches PVCs and
// PVs through two watch caches of its own, puts the claim keys of PVCs whose
// request annotations changed (request_annotations.h) on a rate-limited work
// queue, and hands each key on one of its workers to the reconciliation
// (sync.h): the driver is asked to modify the volume, the PV records the
// applied values, and events on the PVC tell the user what happened.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/controller/modify_controller.h"
#include "pkg/events/broadcaster.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeobjects/objects.h"
#include "pkg/modifier/modifier.h"
#include "pkg/workqueue/rate_limiter.h"

namespace corvane::controller {

// Settings that only tests change.
struct ControllerOptions {
  // The clock of the work queue's delayed additions and of WaitIdle (null:
  // the real clock).
  base::Clock* clock = nullptr;
  // How often Run tests whether both caches are synced.
  std::chrono::nanoseconds syncPollInterval = std::chrono::milliseconds(100);
  // Settings of the event broadcaster made when `broadcaster` is null.
  events::BroadcasterOptions broadcasterOptions;
  // An event broadcaster to use instead of a new real one.
  std::unique_ptr<events::EventBroadcaster> broadcaster;
};

// Builds a controller for one term of leadership; `name` is the driver name.
// `informerFactory` is made for this instance alone: the controller takes its
// PV and PVC caches, starts them at once and shuts the factory down when Run
// returns (or when the controller is destroyed without running).
ModifyControllerPtr NewModifyController(std::string name, modifier::ModifierPtr modifier,
                                        kube::ClientPtr kubeClient,
                                        std::chrono::nanoseconds resyncPeriod,
                                        kube::InformerFactoryPtr informerFactory,
                                        std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter,
                                        bool retryModificationFailures,
                                        ControllerOptions options = {});

// The key function of the PVC cache: the claim key of a PVC, or the key a
// deleted-object marker holds (that of the object it carries, if any). An
// object without metadata is an error (logged) with an empty key.
base::Error getObjectKeys(const kube::Object& obj, std::string* key);

}  // namespace corvane::controller
