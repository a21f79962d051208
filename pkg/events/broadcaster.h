// EventBroadcaster hands every event its recorders make to its watchers:
// the log line at once, on the recording thread, and the API sink
// (pkg/events/sink.h) through a bounded queue, on a thread of its own, so
// that recording never waits for the API. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/events/recorder.h"
#include "pkg/kubeapi/client.h"

namespace corvane::events {

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Logs every event at info level, on the thread that records it.
  virtual void StartLogging() = 0;
  // Writes every event through the API's events resource.
  virtual void StartRecordingToSink(kube::ClientPtr client) = 0;
  // A recorder whose events name `component` as their source.
  virtual std::shared_ptr<EventRecorder> NewRecorder(std::string component) = 0;
  // Delivers the events already queued (waiting at most a few seconds, with
  // retry pauses cut short), then stops the watchers; what is still queued
  // then is dropped. Safe to call twice.
  virtual void Shutdown() = 0;
};

struct BroadcasterOptions {
  // Timestamps, the pauses between write attempts and the bound of
  // Shutdown's delivery are read and waited through it (null: the real
  // clock).
  base::Clock* clock = nullptr;
};

std::unique_ptr<EventBroadcaster> NewBroadcaster(BroadcasterOptions options = {});

}  // namespace corvane::events
