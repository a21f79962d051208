// FakeModifier is a modifier::Modifier that records its calls and answers
// with `result`, or with what `onModify` returns. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/modifier/modifier.h"

namespace corvane::fakes {

struct ModifyCall {
  std::string pv;
  std::string handle;
  kube::StringMap params;
  kube::StringMap reqContext;
};

class FakeModifier : public modifier::Modifier {
 public:
  base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                     const kube::StringMap& reqContext) override {
    std::function<base::Error(const kube::PersistentVolume&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({std::string(pv.Name()), pv.Csi() ? std::string(pv.Csi()->volumeHandle) : "", params, reqContext});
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

}  // namespace corvane::fakes
