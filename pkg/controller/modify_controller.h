// ModifyController is one term's modification controller: it watches PVCs
// and PVs, queues claim keys and reconciles them with its workers. The
// leadership follower builds a fresh one for every term and runs it on a
// thread of its own.
#pragma once

#include <memory>

#include "pkg/base/context.h"

namespace corvane::controller {

class ModifyController {
 public:
  virtual ~ModifyController() = default;
  // Runs the controller with `workers` worker threads, the calling thread
  // among them, until `ctx` is cancelled, then shuts its queue down and
  // returns. Called once.
  virtual void Run(int workers, const base::Context& ctx) = 0;
};
using ModifyControllerPtr = std::unique_ptr<ModifyController>;

}  // namespace corvane::controller
