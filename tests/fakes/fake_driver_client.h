// FakeDriverClient is the driver client seam for tests: it records each
// Modify call (with its context's deadline and when it came), answers with
// `result`, or waits for the call's context when `hang` is set. The calls
// are guarded by `mu`; the settings are set before use.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/driver/csi_client.h"

namespace corvane::fakes {

struct DriverCall {
  std::string volumeID;
  driver::StringMap params, reqContext;
  std::optional<base::Context::TimePoint> deadline;
  std::chrono::steady_clock::time_point at;
};

class FakeDriverClient : public driver::Client {
 public:
  void CloseConnection() override { ++closes; }
  base::Error GetDriverName(const base::Context&, std::string* name) override {
    *name = "disk-driver";
    return {};
  }
  base::Error Modify(const base::Context& ctx, const std::string& volumeID,
                     const driver::StringMap& params,
                     const driver::StringMap& reqContext) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(
          {volumeID, params, reqContext, ctx.Deadline(), std::chrono::steady_clock::now()});
    }
    if (hang) {
      ctx.Wait();
      return ctx.Err();
    }
    return result;
  }
  base::Error SupportsVolumeModification(const base::Context&) override { return {}; }

  std::mutex mu;
  std::vector<DriverCall> calls;
  base::Error result;
  bool hang = false;
  int closes = 0;
};

}  // namespace corvane::fakes
