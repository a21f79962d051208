// The road of one request, end to end: real watch caches and REST client
// against the API server simulator, the sample driver as a process of its own
// reached over gRPC, and the controller in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/driver/csi_client.h"
#include "pkg/kubeapi/config.h"
#include "pkg/kubecache/informer.h"
#include "pkg/kubeapi/rest_client.h"
#include "pkg/controller/controller.h"
#include "pkg/modifier/csi_modifier.h"
#include "pkg/workqueue/rate_limiting_queue.h"
#include "tests/fakes/objects.h"
#include "tests/fakes/wait.h"
#include "tools/apiserver-sim/sim_process.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests also spell this name out in annotation keys, event sources and expected patches, so
// changing it here means changing those literals too.
constexpr char kDriver[] = "disk.csi.example";
constexpr char kPVCPath[] = "/api/v1/namespaces/default/persistentvolumeclaims";

// Evaluates `expr` once and prints the error's message on failure. ASSERT_TRUE returns from the
// enclosing function, so this works only in functions returning void, and a caller goes on unless
// it wraps the call in ASSERT_NO_FATAL_FAILURE.
#define ASSERT_OK(expr)                                           \
  do {                                                            \
    base::Error assert_ok_err_ = (expr);                          \
    ASSERT_TRUE(assert_ok_err_.ok()) << assert_ok_err_.message(); \
  } while (0)

using fakes::Eventually;

// `name` is the API object's name and `handle` the volume's id at the driver: for pv-1 and vol-1,
// patches go to pv-1 while the driver is called with vol-1.
json PV(const std::string& name, const std::string& handle, json annotations = json::object()) {
  return fakes::PvJson(name, kDriver, handle, annotations);
}

json BoundPVC(const std::string& name, const std::string& volume) {
  return fakes::PvcJson("default", name, volume);
}

// Gives each test its own simulator, driver process and directory. StartDriver must come before
// StartController, which uses the name_ and modifier_ it sets. Tests create their objects before
// the controller starts and annotate them afterwards, so the request arrives as a change to a
// claim that already exists.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_OK(sim::SimProcess::Start(&sim_));
    kube::RestConfig config;
    ASSERT_OK(kube::BuildConfig(sim_->kubeconfig_path(), "", &config));
    config.qps = 1000;
    config.burst = 1000;
    ASSERT_OK(kube::NewClient(config, &kube_));
  }

  // Takes things down from user to used: the controller's thread first, then the driver
  // connection, the driver and the simulator, and last the directory that holds the socket and the
  // record file. It also runs when SetUp failed half-way, so each step must cope with members that
  // were never set.
  void TearDown() override {
    StopController();
    csi_.reset();
    driver_.reset();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // `extra` goes after the standard flags, for example to make modify calls fail. The name is
  // asked of the running driver over the socket, which also proves that the connection works
  // before a controller depends on it.
  void StartDriver(std::vector<std::string> extra = {}) {
    socket_ = dir_ + "/csi.sock";
    records_ = dir_ + "/records.jsonl";
    std::vector<std::string> args = {"--endpoint=" + socket_, std::string("--name=") + kDriver,
                                     "--record=" + records_, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_OK(sampledriver::ChildDriver::Start(sampledriver::SampleDriverBinary(), socket_, args,
                                               &driver_));
    driver::ClientPtr c;
    ASSERT_OK(driver::New(socket_, 10s, nullptr, &c));
    csi_ = std::move(c);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    ASSERT_OK(csi_->GetDriverName(ctx, &name_));
    cancel();
    ASSERT_EQ(name_, kDriver);
    modifier_ = modifier::NewFromClient(name_, csi_, kube_, 10s);
  }

  // `retryStart` is the first back-off of a failed key, capped at 5 minutes. Returns only when the
  // simulator sees a watch on both claims and volumes, so that a test's next annotation reaches a
  // controller that is already watching.
  void StartController(std::chrono::nanoseconds retryStart = 1s, int workers = 2) {
    kube::InformerFactoryOptions options;
    options.resyncPeriod = 10min;
    options.decode = {.readForm = true, .annotationPrefix = name_ + "/"};  // as cmd builds them
    controller_ = NewModifyController(
        name_, modifier_, kube_, 10min, kube::NewInformerFactory(kube_, options),
        workqueue::NewItemExponentialFailureRateLimiter(retryStart, 5min), true);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread gets its own copy of the context, because the local one goes out of scope while
    // Run is still using it.
    run_ = std::thread([this, workers, ctx = ctx] { controller_->Run(workers, ctx); });
    ASSERT_OK(sim_->WaitForWatches("persistentvolumeclaims", 1, 10s));
    ASSERT_OK(sim_->WaitForWatches("persistentvolumes", 1, 10s));
  }

  // The order matters: cancel so that Run can return, join so that nothing uses the controller any
  // more, then destroy it. Does nothing harmful when the controller was never started: cancel_ is
  // empty and run_ not joinable.
  void StopController() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    controller_.reset();
  }

  void Create(const std::string& collection, const json& obj) {
    ASSERT_OK(sim_->Create(collection, obj));
  }

  // Sends the change straight to the simulator, as a user would, not through the controller's
  // client. A merge patch adds or replaces the given keys and leaves the claim's other annotations
  // alone.
  void Annotate(const std::string& pvc, const json& annotations) {
    auto r = sim_->Request("PATCH", std::string(kPVCPath) + "/" + pvc,
                           json{{"metadata", {{"annotations", annotations}}}}.dump(),
                           "application/merge-patch+json");
    ASSERT_EQ(r.code, 200) << r.body;
  }

  // The modification requests the driver received, with the time each was seen.
  std::vector<json> DriverCalls() {
    // While the record file does not exist yet, the stream fails to open, the loop ends at once
    // and the result is empty, so polling may start early.
    std::vector<json> calls;
    std::ifstream in(records_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      // The driver is another process and may be in the middle of writing a line. Parsing without
      // exceptions yields a discarded value for such a fragment, which is skipped here and read
      // whole by a later call.
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["method"] == "/modify.v1.Modify/ModifyVolumeProperties")
        calls.push_back(j);
    }
    return calls;
  }

  json Get(const std::string& path) { return sim_->Request("GET", path).Json(); }

  std::vector<json> Events() {
    json list = Get("/api/v1/namespaces/default/events");
    std::vector<json> out;
    for (const auto& e : list["items"]) out.push_back(e);
    return out;
  }

  // Filters the simulator's request log by the exact path, so patches to other volumes or to a
  // subresource of this one are not counted.
  std::vector<json> PVPatches(const std::string& pv) {
    std::vector<json> out;
    for (const auto& r : sim_->Requests()) {
      if (r["method"] == "PATCH" && r["path"] == "/api/v1/persistentvolumes/" + pv)
        out.push_back(r);
    }
    return out;
  }

  std::string dir_, socket_, records_, name_;
  std::unique_ptr<sim::SimProcess> sim_;
  kube::ClientPtr kube_;
  std::unique_ptr<sampledriver::ChildDriver> driver_;
  std::shared_ptr<driver::Client> csi_;
  modifier::ModifierPtr modifier_;
  ModifyControllerPtr controller_;
  base::CancelFunc cancel_;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the program.
  std::thread run_;
};

TEST_F(EndToEndTest, RoadOfOneRequest) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  Create("/api/v1/persistentvolumes", PV("pv-1", "vol-1", {{"keep.me/owner", "team-a"}}));
  Create(kPVCPath, BoundPVC("data", "pv-1"));
  ASSERT_NO_FATAL_FAILURE(StartController());

  // Both keys carry the driver's prefix, but only iops may reach the driver: the call below must
  // have iops=4000 as its sole parameter.
  Annotate("data", {{"disk.csi.example/iops", "4000"}, {"disk.csi.example/iops-status", "x"}});

  // One driver call with the handle, the request and an empty context.
  ASSERT_TRUE(Eventually([&] { return DriverCalls().size() == 1; }));
  json call = DriverCalls()[0];
  EXPECT_EQ(call["name"], "vol-1");
  EXPECT_EQ(call["parameters"], json({{"iops", "4000"}}));
  EXPECT_EQ(call["context"], json::object());

  // The PV records the applied value and keeps its other annotations.
  ASSERT_TRUE(Eventually([&] {
    return Get("/api/v1/persistentvolumes/pv-1")["metadata"]["annotations"].contains(
        "disk.csi.example/iops");
  }));
  EXPECT_EQ(Get("/api/v1/persistentvolumes/pv-1")["metadata"]["annotations"],
            json({{"disk.csi.example/iops", "4000"}, {"keep.me/owner", "team-a"}}));

  // One strategic merge patch of exactly the changed annotation, no options.
  auto patches = PVPatches("pv-1");
  // Stops the test here on any other count, as patches[0] below needs an element.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["contentType"], "application/strategic-merge-patch+json");
  EXPECT_EQ(json::parse(patches[0]["body"].get<std::string>()),
            json::parse(R"({"metadata":{"annotations":{"disk.csi.example/iops":"4000"}}})"));
  // No query may show up as null, an empty string or an empty container. The string needs its own
  // comparison because empty() is false for any JSON string.
  EXPECT_TRUE(patches[0]["query"].is_null() || patches[0]["query"] == "" ||
              patches[0]["query"].empty())
      << patches[0]["query"];

  // The started and successful events, from this controller.
  ASSERT_TRUE(Eventually([&] { return Events().size() >= 2; }));
  // Keyed by reason, so the checks do not depend on the order in which the events are listed.
  std::map<std::string, json> byReason;
  for (const auto& e : Events()) byReason[e["reason"]] = e;
  ASSERT_TRUE(byReason.count("VolumeModificationStarted"));
  ASSERT_TRUE(byReason.count("VolumeModificationSuccessful"));
  EXPECT_EQ(byReason["VolumeModificationStarted"]["message"],
            "External modifier is modifying volume pv-1");
  EXPECT_EQ(byReason["VolumeModificationSuccessful"]["message"],
            "External modifier has successfully modified volume pv-1");
  for (const auto& [reason, e] : byReason) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(e["type"], "Normal");
    EXPECT_EQ(e["source"]["component"], "corvane-disk.csi.example");
    EXPECT_EQ(e["reportingComponent"], "corvane-disk.csi.example");
    EXPECT_EQ(e["involvedObject"]["kind"], "PersistentVolumeClaim");
    EXPECT_EQ(e["involvedObject"]["name"], "data");
    EXPECT_EQ(e["involvedObject"]["namespace"], "default");
  }

  // Nothing further happens for the same request.
  std::this_thread::sleep_for(300ms);
  // The controller watches volumes too, so its own patch comes back to it as a change; that must
  // not start a second round.
  EXPECT_EQ(DriverCalls().size(), 1u);
  EXPECT_EQ(PVPatches("pv-1").size(), 1u);
}

// Covers both places a class can be named: claim a names one while its volume does not, and volume
// pv-b names one while its claim does not.
TEST_F(EndToEndTest, VolumeAttributesClassesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  Create("/api/v1/persistentvolumes", PV("pv-a", "vol-a"));
  json pvB = PV("pv-b", "vol-b");
  pvB["spec"]["volumeAttributesClassName"] = "silver";
  Create("/api/v1/persistentvolumes", pvB);
  json a = BoundPVC("a", "pv-a");
  a["spec"]["volumeAttributesClassName"] = "gold";
  Create(kPVCPath, a);
  Create(kPVCPath, BoundPVC("b", "pv-b"));
  ASSERT_NO_FATAL_FAILURE(StartController());

  Annotate("a", {{"disk.csi.example/iops", "1"}});
  Annotate("b", {{"disk.csi.example/iops", "1"}});

  // Maps claim name to its latest listed refusal. Repeated events for one claim overwrite each
  // other, so a size of 2 means that both claims were refused.
  auto messages = [&] {
    std::map<std::string, std::string> m;
    for (const auto& e : Events()) {
      if (e["type"] == "Warning" && e["reason"] == "VolumeModificationFailed") {
        m[e["involvedObject"]["name"]] = e["message"];
      }
    }
    return m;
  };
  ASSERT_TRUE(Eventually([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages()["a"],
            "Refusing to modify pv-a (via annotation) because PVC a has a VAC associated");
  EXPECT_EQ(messages()["b"],
            "Refusing to modify pv-b (via annotation) because it has a VAC associated");
  EXPECT_TRUE(DriverCalls().empty());
  EXPECT_TRUE(PVPatches("pv-a").empty());
  EXPECT_TRUE(PVPatches("pv-b").empty());
}

TEST_F(EndToEndTest, DriverFailureIsRetriedWithBackoff) {
  // The percent sign is there on purpose: the event must carry the driver's text unchanged, which
  // would fail if the message were ever used as a format string.
  ASSERT_NO_FATAL_FAILURE(StartDriver({"--fail-modify=InvalidArgument:iops 100% too high"}));
  Create("/api/v1/persistentvolumes", PV("pv-1", "vol-1"));
  Create(kPVCPath, BoundPVC("data", "pv-1"));
  ASSERT_NO_FATAL_FAILURE(StartController(300ms));

  Annotate("data", {{"disk.csi.example/iops", "4000"}});

  // The driver sees the call again after 1, 2 and 4 times the base delay.
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (seen.size() < 4 && std::chrono::steady_clock::now() < until) {
    // Calls first found in the same poll get the same time, so the 5 ms pause must stay far below
    // the shortest gap measured.
    size_t n = DriverCalls().size();
    while (seen.size() < n) seen.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(seen.size(), 4u);
  const std::chrono::milliseconds expected[] = {300ms, 600ms, 1200ms};
  for (int i = 0; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i + 1] - seen[i]);
    SCOPED_TRACE(i);
    // Polling the driver's record file adds some noise to each sighting.
    EXPECT_GE(gap, expected[i] * 3 / 4);
    // With the lower bound above, the allowed gaps are 225 to 650 ms, 450 to 1100 ms and 900 to
    // 2000 ms. A delay that stayed at 300 ms would fail the second.
    EXPECT_LT(gap, expected[i] * 3 / 2 + 200ms);
  }

  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : Events()) {
      if (e["type"] == "Warning" && e["reason"] == "VolumeModificationFailed") return true;
    }
    return false;
  }));
  for (const auto& e : Events()) {
    if (e["reason"] == "VolumeModificationFailed") {
      EXPECT_EQ(e["message"], "rpc error: code = InvalidArgument desc = iops 100% too high");
    }
  }
  EXPECT_TRUE(PVPatches("pv-1").empty());
  // The volume was created without annotations, so finding the key at all would mean that a failed
  // modification was recorded as applied.
  EXPECT_FALSE(Get("/api/v1/persistentvolumes/pv-1")["metadata"].contains("annotations"));
}

}  // namespace
}  // namespace corvane::controller
