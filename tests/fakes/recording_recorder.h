// RecordingRecorder is an events::EventRecorder that keeps every event it is
// given, in order, as a RecordedEvent. Thread-safe.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/events/recorder.h"
#include "pkg/util/keys.h"

namespace corvane::fakes {

// Holds one event as plain strings, so a test can compare it with an expected value.
// RecordingRecorder builds one in each Event call and appends it under its mutex, and Events
// returns a copy of the list, which stays unchanged while other threads go on recording.
struct RecordedEvent {
  std::string object;  // namespace/name
  std::string type, reason, message;
  bool operator==(const RecordedEvent&) const = default;
};

// Lets googletest print a readable event when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
  return os << "{" << e.object << " " << e.type << " " << e.reason << " " << e.message << "}";
}

class RecordingRecorder : public events::EventRecorder {
 public:
  void Event(const kube::Object& obj, std::string_view type, std::string_view reason,
             std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The views may point at text that ends with the call, so they are copied.
    events_.push_back({util::KeyOf(*obj.Meta()), std::string(type), std::string(reason),
                       std::string(message)});
  }
  std::vector<RecordedEvent> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace corvane::fakes
