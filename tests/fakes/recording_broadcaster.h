// RecordingBroadcaster is an events::EventBroadcaster that records the steps
// it is asked to take and hands out one given recorder. Its step list is
// meant for the thread that builds the controller.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/events/broadcaster.h"
#include "tests/fakes/recording_recorder.h"

namespace corvane::fakes {

class RecordingBroadcaster : public events::EventBroadcaster {
 public:
  explicit RecordingBroadcaster(std::shared_ptr<RecordingRecorder> recorder)
      : recorder_(std::move(recorder)) {}
  void StartLogging() override { steps.push_back("logging"); }
  void StartRecordingToSink(kube::ClientPtr client) override {
    steps.push_back("sink");
    sinkClient = client;
  }
  std::shared_ptr<events::EventRecorder> NewRecorder(std::string component) override {
    steps.push_back("recorder " + component);
    return recorder_;
  }
  void Shutdown() override { ++*shutdowns; }

  std::vector<std::string> steps;
  kube::ClientPtr sinkClient;
  std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<RecordingRecorder> recorder_;
};

}  // namespace corvane::fakes
