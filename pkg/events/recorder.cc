/*
 * Turns a report about an object into an Event with a count of one and hands it to the fan-out's
 * watchers. A report that fails a check is logged and goes no further, and the caller is told
 * nothing. The recorder's own fields are const, so calls share no changing state inside it.
 */
#include "pkg/events/recorder.h"

#include "pkg/events/event.h"
#include "pkg/events/fan_out.h"
#include "pkg/log/log.h"

namespace corvane::events {
namespace {

class objectEventRecorder : public EventRecorder {
 public:
  objectEventRecorder(std::shared_ptr<EventFanOut> fanOut, std::string component)
      : fanOut_(std::move(fanOut)), component_(std::move(component)) {}

  void Event(const kube::Object& obj, std::string_view type, std::string_view reason,
             std::string_view message) override {
    ObjectReference ref;
    if (auto err = ReferenceFor(obj, &ref)) {
      CLOG_ERROR("Could not construct reference to: '%s' due to: '%v'. Will not report event: "
                 "'%s' '%s' '%s'",
                 std::string(obj.Kind()), err, type, reason, message);
      return;
    }
    if (type != kNormal && type != kWarning) {
      CLOG_ERROR("Unsupported event type: '%s'", type);
      return;
    }
    // One clock reading serves the name and both timestamps, so they agree.
    const auto now = fanOut_->clock().WallNow();
    events::Event e;
    e.name = GenerateEventName(ref.name, now);
    // An object without a namespace gets its event in "default", while involvedObject keeps the
    // empty one.
    e.namespace_ = ref.namespace_.empty() ? "default" : ref.namespace_;
    // Moves ref away, so its name and namespace must be read before this.
    e.involvedObject = std::move(ref);
    e.reason = reason;
    e.message = message;
    e.sourceComponent = component_;
    e.firstTimestamp = e.lastTimestamp = now;
    e.count = 1;
    e.type = type;
    e.reportingController = component_;
    fanOut_->HandToWatchers(e);
  }

 private:
  const std::shared_ptr<EventFanOut> fanOut_;
  const std::string component_;
};

}  // namespace

std::shared_ptr<EventRecorder> NewObjectRecorder(std::shared_ptr<EventFanOut> fanOut,
                                                 std::string component) {
  return std::make_shared<objectEventRecorder>(std::move(fanOut), std::move(component));
}

}  // namespace corvane::events
