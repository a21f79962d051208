// Events tell users what happened to their objects. A recorder turns a
// report about an object into an Event and hands it to its broadcaster
// (pkg/events/broadcaster.h), which passes it on to the log and the API
// sink. Recorders are thread-safe and never wait for the API.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

class EventFanOut;

// The broadcaster's recorder: events name `component` as their source and
// are stamped by the fan-out's clock. A report whose object has no reference
// or whose type is neither kNormal nor kWarning is logged and dropped.
std::shared_ptr<EventRecorder> NewObjectRecorder(std::shared_ptr<EventFanOut> fanOut,
                                                 std::string component);

}  // namespace corvane::events
