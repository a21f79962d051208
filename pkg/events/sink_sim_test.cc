// The event sink against the API server simulator over HTTPS, through the
// real cluster client: names and fields as stored, de-duplication by patch,
// the create after the stored event is gone, and a refusal not retried.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/kubeapi/config.h"
#include "pkg/kubeapi/rest_client.h"
#include "pkg/events/broadcaster.h"
#include "tests/fakes/event_claim.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/wait.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::events {
namespace {

using fakes::claim;

using Json = nlohmann::json;
using std::chrono::milliseconds;


class SinkSimTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::SimProcess::Start(&sim_).ok());
    kube::RestConfig config;
    auto err = kube::BuildConfig(sim_->kubeconfig_path(), "", &config);
    ASSERT_TRUE(err.ok()) << err.message();
    config.qps = 1000;  // the client's throttle is not under test
    config.burst = 1000;
    err = kube::NewClient(config, &client_);
    ASSERT_TRUE(err.ok()) << err.message();
    sim_->Create("/api/v1/namespaces", Json{{"apiVersion", "v1"}, {"kind", "Namespace"},
                                            {"metadata", {{"name", "ns"}}}});
    broadcaster_ = NewBroadcaster(BroadcasterOptions{&clock_});
    broadcaster_->StartRecordingToSink(client_);
    recorder_ = broadcaster_->NewRecorder("corvane-disk-driver");
  }
  void TearDown() override {
    if (broadcaster_) broadcaster_->Shutdown();
  }

  // The events stored in namespace "ns", once `pred` holds for them.
  Json WaitForEvents(const std::function<bool(const Json& items)>& pred) {
    Json items;
    fakes::Eventually(
        [&] {
          items = sim_->Request("GET", "/api/v1/namespaces/ns/events")
                      .Json()
                      .value("items", Json::array());
          return pred(items);
        },
        std::chrono::seconds(5), milliseconds(10));
    return items;
  }

  std::vector<Json> EventRequests(const std::string& method) {
    std::vector<Json> out;
    for (const Json& r : sim_->Requests()) {
      if (r.value("method", "") == method &&
          r.value("path", "").find("/events") != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  fakes::FakeClock clock_;
  std::unique_ptr<sim::SimProcess> sim_;
  kube::ClientPtr client_;
  std::unique_ptr<EventBroadcaster> broadcaster_;
  std::shared_ptr<EventRecorder> recorder_;
};

TEST_F(SinkSimTest, CreatesPatchesAndRecreates) {
  const claim pvc("ns", "data");
  const char* msg = "External modifier is modifying volume pv-1";
  recorder_->Event(pvc, kNormal, "VolumeModificationStarted", msg);
  Json items = WaitForEvents([](const Json& items) { return items.size() == 1; });
  ASSERT_EQ(items.size(), 1u);
  const Json ev = items[0];
  const std::string name = ev["metadata"]["name"];
  EXPECT_EQ(name.rfind("data.", 0), 0u) << name;
  EXPECT_EQ(ev["metadata"]["namespace"], "ns");
  EXPECT_EQ(ev["involvedObject"]["kind"], "PersistentVolumeClaim");
  EXPECT_EQ(ev["involvedObject"]["uid"], "uid-data");
  EXPECT_EQ(ev["reason"], "VolumeModificationStarted");
  EXPECT_EQ(ev["message"], msg);
  EXPECT_EQ(ev["source"]["component"], "corvane-disk-driver");
  EXPECT_EQ(ev["reportingComponent"], "corvane-disk-driver");
  EXPECT_EQ(ev["count"], 1);
  EXPECT_EQ(ev["type"], "Normal");

  clock_.Step(std::chrono::seconds(5));
  recorder_->Event(pvc, kNormal, "VolumeModificationStarted", msg);
  items = WaitForEvents([](const Json& items) { return items.size() == 1 && items[0]["count"] == 2; });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["count"], 2);
  EXPECT_EQ(items[0]["metadata"]["name"], name);
  EXPECT_NE(items[0]["lastTimestamp"], ev["lastTimestamp"]);
  auto patches = EventRequests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].value("contentType", "").rfind("application/strategic-merge-patch+json", 0), 0u);

  // Gone from the server: the next repeat is created again, with its count.
  ASSERT_EQ(sim_->Request("DELETE", "/api/v1/namespaces/ns/events/" + name).code, 200);
  recorder_->Event(pvc, kNormal, "VolumeModificationStarted", msg);
  items = WaitForEvents([](const Json& items) { return items.size() == 1; });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["count"], 3);
  EXPECT_EQ(EventRequests("PATCH").size(), 2u);
  EXPECT_EQ(EventRequests("POST").size(), 2u);
}

TEST_F(SinkSimTest, RefusalIsNotRetried) {
  ASSERT_TRUE(sim_->AddFault({{"verb", "create"}, {"resource", "events"}, {"code", 422},
                              {"message", "Event is invalid"}, {"count", 1}}).ok());
  recorder_->Event(claim("ns", "a"), kWarning, "VolumeModificationFailed", "refused");
  recorder_->Event(claim("ns", "b"), kWarning, "VolumeModificationFailed", "kept");
  Json items = WaitForEvents([](const Json& items) { return items.size() == 1; });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["message"], "kept");
  EXPECT_EQ(EventRequests("POST").size(), 2u);
}

TEST_F(SinkSimTest, AggregationAndSpamFilter) {
  // Ten different messages of one reason: the tenth and later are combined.
  const claim a("ns", "a");
  for (int i = 1; i <= 11; ++i) {
    recorder_->Event(a, kWarning, "VolumeModificationFailed", "error " + std::to_string(i));
    clock_.Step(std::chrono::seconds(1));  // names carry the time: keep them apart
  }
  Json items = WaitForEvents([](const Json& items) {
    for (const Json& ev : items) {
      if (ev["count"] == 2) return true;
    }
    return false;
  });
  ASSERT_EQ(items.size(), 10u);
  int combined = 0;
  for (const Json& ev : items) {
    const std::string msg = ev["message"];
    if (msg.rfind("(combined from similar events): ", 0) == 0) {
      ++combined;
      EXPECT_EQ(msg, "(combined from similar events): error 11");
      EXPECT_EQ(ev["count"], 2);
    }
  }
  EXPECT_EQ(combined, 1);

  // One source about one object with one type: 25 writes, then one per 300 s.
  const claim b("ns", "b");
  // The sink writes in order: once an event about another object is stored,
  // every event recorded before it was written or held back.
  int sentinels = 0;
  auto drain = [&] {
    recorder_->Event(claim("ns", "c"), kNormal, "Sentinel", "after b");
    const int want = ++sentinels;
    WaitForEvents([&](const Json& items) {
      for (const Json& ev : items) {
        if (ev["involvedObject"]["name"] == "c" && ev["count"] == want) return true;
      }
      return false;
    });
  };
  auto countOfB = [&] {
    Json items = WaitForEvents([](const Json&) { return true; });
    for (const Json& ev : items) {
      if (ev["involvedObject"]["name"] == "b") return ev["count"].get<int>();
    }
    return 0;
  };
  for (int i = 0; i < 30; ++i) recorder_->Event(b, kNormal, "VolumeModificationStarted", "same");
  WaitForEvents([&](const Json& items) {
    for (const Json& ev : items) {
      if (ev["involvedObject"]["name"] == "b" && ev["count"] == 25) return true;
    }
    return false;
  });
  drain();  // nothing more may arrive
  EXPECT_EQ(countOfB(), 25);
  clock_.Step(std::chrono::seconds(300));
  recorder_->Event(b, kNormal, "VolumeModificationStarted", "same");
  recorder_->Event(b, kNormal, "VolumeModificationStarted", "same");
  // The written count includes the occurrences the filter held back.
  WaitForEvents([&](const Json& items) {
    for (const Json& ev : items) {
      if (ev["involvedObject"]["name"] == "b" && ev["count"] == 31) return true;
    }
    return false;
  });
  drain();
  EXPECT_EQ(countOfB(), 31);
}

}  // namespace
}  // namespace corvane::events
