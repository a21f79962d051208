// VolumeFaults scripts faults for some volumes only, as a soak run needs
// them: a share of the volumes whose modification calls fail now and then,
// and a share whose calls are slow. Volumes are picked by a hash of their
// handle, so the same volumes misbehave across driver restarts; whether one
// call of a flaky volume fails is drawn at random. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace corvane::sampledriver {

struct VolumeFaultOptions {
  int flaky_volumes_percent = 0;  // share of volumes whose calls may fail
  int flaky_calls_percent = 0;    // chance that one call of such a volume fails
  int flaky_code = 14;            // gRPC status of a failed call (Unavailable)
  std::string flaky_message;
  int slow_volumes_percent = 0;  // share of volumes whose calls are slow
  std::chrono::milliseconds slow_delay{0};
};

// Parses "--flaky-volumes" values, "P:R:CODE:MSG" ("10:30:Unavailable:busy"):
// P percent of the volumes fail R percent of their calls with that status.
base::Error ParseFlakyVolumes(std::string_view text, VolumeFaultOptions* out);
// Parses "--slow-volumes" values, "P:D" ("5:2s"): P percent of the volumes
// wait D before answering.
base::Error ParseSlowVolumes(std::string_view text, VolumeFaultOptions* out);

class VolumeFaults {
 public:
  explicit VolumeFaults(VolumeFaultOptions options);

  struct Decision {
    std::chrono::milliseconds delay{0};
    std::optional<int> code;  // fail with this status after the delay
    std::string message;
  };
  // What to do with one modification call for volume `handle`.
  Decision For(std::string_view handle);

 private:
  // Constant after construction.
  const VolumeFaultOptions options_;
  // State below is protected by mu_.
  std::mutex mu_;
  std::mt19937 rng_;  // GUARDED_BY(mu_)
};

}  // namespace corvane::sampledriver
