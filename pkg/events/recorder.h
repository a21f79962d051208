// Events tell users what happened to their objects. A recorder turns a
// report about an object into an Event; a broadcaster hands events to its
// watchers: the log line at once, on the recording thread, and the API sink
// through a queue, on a thread of its own. All of them are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/kubeapi/client.h"
#include "pkg/kubeobjects/objects.h"

namespace corvane::events {

inline constexpr std::string_view kNormal = "Normal";
inline constexpr std::string_view kWarning = "Warning";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // Records an event about `obj` (its reference is derived from the object's
  // kind and metadata). Never blocks on the API; may drop under load.
  virtual void Event(const kube::Object& obj, std::string_view type, std::string_view reason,
                     std::string_view message) = 0;
};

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
