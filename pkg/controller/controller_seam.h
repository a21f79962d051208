// The seam through which tests reach a controller beyond Run: its work queue
// and a wait until it is idle. The controller itself stays private to
// controller.cc.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/controller/controller.h"
#include "pkg/workqueue/rate_limiting_queue.h"

namespace corvane::controller {

class ControllerSeam : public ModifyController {
 public:
  virtual workqueue::RateLimitingQueue& queue() = 0;
  // Waits, at most `limit` of real time, until no claim key is queued, in a
  // worker's hands or in back-off that is over by now; true when so.
  virtual bool WaitIdle(std::chrono::nanoseconds limit) = 0;
};

// NewModifyController, seen through the seam.
std::unique_ptr<ControllerSeam> NewModifyControllerSeam(
    std::string name, modifier::ModifierPtr modifier, kube::ClientPtr kubeClient,
    std::chrono::nanoseconds resyncPeriod, kube::InformerFactoryPtr informerFactory,
    std::unique_ptr<workqueue::RateLimiter> pvcRateLimiter, bool retryModificationFailures,
    ControllerOptions options = {});

}  // namespace corvane::controller
