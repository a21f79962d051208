// FakeModifyController is a controller::ModifyController whose Run only
// waits for its context to end. The ControllerCounts shared by the fakes of
// one test count how many were built and how many run at a time. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/controller/modify_controller.h"

namespace corvane::fakes {

struct ControllerCounts {
  std::atomic<int> built{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
};

class FakeModifyController : public controller::ModifyController {
 public:
  // `onRun`, when set, is called with the worker count of each Run.
  explicit FakeModifyController(std::shared_ptr<ControllerCounts> counts,
                                std::function<void(int workers)> onRun = nullptr)
      : counts_(std::move(counts)), onRun_(std::move(onRun)) {
    ++counts_->built;
  }
  void Run(int workers, const base::Context& ctx) override {
    if (onRun_) onRun_(workers);
    int now = ++counts_->running;
    int prev = counts_->maxRunning.load();
    while (now > prev && !counts_->maxRunning.compare_exchange_weak(prev, now)) {
    }
    ctx.Wait();
    --counts_->running;
  }

 private:
  const std::shared_ptr<ControllerCounts> counts_;
  const std::function<void(int workers)> onRun_;
};

}  // namespace corvane::fakes
