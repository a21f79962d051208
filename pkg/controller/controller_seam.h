// The seam through which tests reach a controller beyond Run: its work queue
// and a wait until it is idle. The controller itself stays private to
// controller.cc; every controller that NewModifyController builds has this
// seam.
#pragma once

#include <chrono>

#include "pkg/controller/modify_controller.h"
#include "pkg/workqueue/rate_limiting_queue.h"

namespace corvane::controller {

class ControllerSeam : public ModifyController {
 public:
  virtual workqueue::RateLimitingQueue& queue() = 0;
  // Waits, at most `limit` of real time, until no claim key is queued, in a
  // worker's hands or in back-off that is over by now; true when so.
  virtual bool WaitIdle(std::chrono::nanoseconds limit) = 0;
};

// The seam of `controller`, which NewModifyController built.
ControllerSeam& SeamOf(ModifyController& controller);

}  // namespace corvane::controller
