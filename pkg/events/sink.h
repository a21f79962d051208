// ApiEventSink writes events through the events API, one at a time: it
// correlates each (pkg/events/correlator.h), then writes it with a bounded
// retry: at most kMaxTriesPerEvent attempts, kSleepBetweenTries apart (the
// first pause random, up to that long), cut short when the broadcaster shuts
// down. A refusal by the server is not retried. Used by one watcher thread.
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/events/correlator.h"
#include "pkg/events/event.h"
#include "pkg/kubeapi/client.h"

namespace corvane::events {

class EventFanOut;

class ApiEventSink {
 public:
  static constexpr int kMaxTriesPerEvent = 12;
  static constexpr std::chrono::seconds kSleepBetweenTries{10};

  // Requests run in the fan-out's request context; pauses are waited on its
  // clock.
  ApiEventSink(std::shared_ptr<EventFanOut> fanOut, kube::ClientPtr client);

  void Record(const Event& event);

 private:
  // The domain of the error of a request that could not be built.
  static constexpr std::string_view kUnbuildable = "event-request";

  // One attempt: a create, or a patch of a repeated event that falls back to
  // a create when the stored event is gone. Every failure comes back as the
  // returned error; one of a request that could not be built is in the
  // kUnbuildable domain.
  base::Error writeOnce(Event* event, const std::string& patch);
  // Logs the failure of an attempt; true when another attempt may succeed.
  static bool logFailure(const base::Error& err, const Event& event);

  const std::shared_ptr<EventFanOut> fanOut_;
  const kube::ClientPtr client_;
  EventCorrelator correlator_;
  std::mt19937_64 rng_;
};

}  // namespace corvane::events
