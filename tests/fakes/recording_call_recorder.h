// RecordingCallRecorder is a metrics::CallRecorder that keeps every call it
// is told of, in order. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/metrics/call_recorder.h"

namespace corvane::fakes {

class RecordingCallRecorder : public metrics::CallRecorder {
 public:
  struct Call {
    std::string method;
    base::Error err;
    std::chrono::nanoseconds duration;
  };
  void RecordCall(std::string_view method, const base::Error& err,
                  std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({std::string(method), err, d});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace corvane::fakes
