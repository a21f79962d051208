/*
 * Connects event recorders to watchers through one shared EventFanOut. Recorders put events in; an
 * inline watcher formats them for the log, and a queued watcher passes them to an ApiEventSink.
 * Neither watcher exists until its Start method is called, and shutting down the broadcaster means
 * shutting down the fan-out.
 */
#include "pkg/events/broadcaster.h"

#include "pkg/events/event.h"
#include "pkg/events/fan_out.h"
#include "pkg/events/sink.h"
#include "pkg/log/log.h"

namespace corvane::events {
namespace {

class eventBroadcaster : public EventBroadcaster {
 public:
  explicit eventBroadcaster(BroadcasterOptions options)
      : fanOut_(std::make_shared<EventFanOut>(options.clock)) {}
  ~eventBroadcaster() override { fanOut_->Shutdown(); }

  void StartLogging() override {
    fanOut_->AddInlineWatcher([](const Event& e) {
      CLOG_INFO("Event(%s): type: '%s' reason: '%s' %s", FormatReference(e.involvedObject), e.type,
                e.reason, e.message);
    });
  }

  void StartRecordingToSink(kube::ClientPtr client) override {
    auto sink = std::make_shared<ApiEventSink>(fanOut_, std::move(client));
    // The captured pointer keeps the sink alive for as long as the watcher exists.
    fanOut_->AddQueuedWatcher([sink](const Event& e) { sink->Record(e); });
  }

  std::shared_ptr<EventRecorder> NewRecorder(std::string component) override {
    return NewObjectRecorder(fanOut_, std::move(component));
  }

  void Shutdown() override { fanOut_->Shutdown(); }

 private:
  const std::shared_ptr<EventFanOut> fanOut_;
};

}  // namespace

std::unique_ptr<EventBroadcaster> NewBroadcaster(BroadcasterOptions options) {
  return std::make_unique<eventBroadcaster>(std::move(options));
}

}  // namespace corvane::events
