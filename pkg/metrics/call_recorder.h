// CallRecorder is what the driver client hands every driver call to for
// measurement. Implementations must accept concurrent calls.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::metrics {

class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  // Records one finished call: its full gRPC method path, its error (empty
  // on success) and its elapsed wall-clock time.
  virtual void RecordCall(std::string_view method, const base::Error& err,
                          std::chrono::nanoseconds duration) = 0;
};

}  // namespace corvane::metrics
