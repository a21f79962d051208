// One modification through the whole system: a user annotates a bound PVC,
// the driver gets the call, the PV records the applied value, the PVC gets
// events, the metrics count the call; and a driver that went away ends the
// process at the next modification.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/fixture.h"

namespace corvane::e2e {
namespace {

using ::testing::HasSubstr;

class E2EModificationTest : public E2ETest {
 protected:
  // Starts everything with this host leading and waits for the controller.
  void StartLeading(bool http2Front = false) {
    if (http2Front) UseHttp2Front();
    StartDriver();
    CreateLease(host_);
    resizer_ = std::make_unique<LeaseRenewer>(*sim_, namespace_, kLeaseName, host_);
    StartCorvane();
    ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 10s));
    ASSERT_TRUE(Eventually([&] { return OpenWatches("persistentvolumeclaims") == 1; }, 10s));
  }
  void TearDown() override {
    resizer_.reset();
    E2ETest::TearDown();
  }

  std::vector<std::string> EventReasons(const std::string& pvc) const {
    std::vector<std::string> reasons;
    json list = Get("/api/v1/namespaces/apps/events");
    for (const auto& e : list["items"]) {
      if (e["involvedObject"]["name"] == pvc) reasons.push_back(e["reason"].get<std::string>());
    }
    return reasons;
  }

  std::unique_ptr<LeaseRenewer> resizer_;
};

// Straight to the simulator (HTTP/1.1), and through an HTTP/2 front as real
// API servers speak.
class E2EModificationProtocolTest : public E2EModificationTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(E2EModificationProtocolTest, AnnotatedClaimIsModified) {
  StartLeading(/*http2Front=*/GetParam());
  CreateBoundClaim("data", "pv-data", "vol-0001");
  AnnotateClaim("data", "disk.csi.example/iops", "4000");

  json call;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : DriverRecords()) {
          if (r["method"] == "/modify.v1.Modify/ModifyVolumeProperties") call = r;
        }
        return !call.is_null();
      },
      10s));
  EXPECT_EQ(call["name"], "vol-0001");
  EXPECT_EQ(call["parameters"], json({{"iops", "4000"}}));
  EXPECT_EQ(call["context"], json::object());

  ASSERT_TRUE(Eventually(
      [&] {
        // The driver's record comes before the PV patch: until then the PV
        // may have no annotations at all.
        json pv = Get("/api/v1/persistentvolumes/pv-data");
        const json& annotations = pv["metadata"]["annotations"];
        return annotations.is_object() &&
               annotations.value("disk.csi.example/iops", "") == "4000";
      },
      10s));
  ASSERT_TRUE(Eventually([&] { return EventReasons("data").size() >= 2; }, 10s));
  EXPECT_THAT(EventReasons("data"),
              ::testing::UnorderedElementsAre("VolumeModificationStarted", "VolumeModificationSuccessful"));

  // The call is measured under the driver's name; the start-up calls keep
  // the name they were made under.
  HttpAnswer metrics = HttpGet(MetricsUrl());
  EXPECT_THAT(metrics.body,
              HasSubstr("csi_sidecar_operations_seconds_count{driver_name=\"disk.csi.example\","
                        "grpc_status_code=\"OK\",method_name=\"/modify.v1.Modify/ModifyVolumeProperties\"} 1\n"));
  EXPECT_THAT(metrics.body,
              HasSubstr("csi_sidecar_operations_seconds_count{driver_name=\"unknown-driver\","
                        "grpc_status_code=\"OK\",method_name=\"/csi.v1.Identity/Probe\"} 1\n"));
  const std::vector<json> records = DriverRecords();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const json& r) {
                            return r["method"] == "/modify.v1.Modify/ModifyVolumeProperties";
                          }),
            1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, E2EModificationProtocolTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Http2Front" : "Http1"; });

TEST_F(E2EModificationTest, DriverGoneEndsTheProcessAtTheNextModification) {
  const std::string terminationLog = "/dev/termination-log";
  const bool hadTerminationLog = std::filesystem::exists(terminationLog);
  StartLeading();
  CreateBoundClaim("data", "pv-data", "vol-0001");
  driver_->Kill();

  // Nothing happens while no call is made: a few more Lease updates pass.
  const size_t updates = corvane_->LinesWith("leaseHandler: Lease updated").size();
  ASSERT_TRUE(corvane_->WaitForLog("leaseHandler: Lease updated", 10s, updates + 3));
  ASSERT_TRUE(corvane_->Running());

  AnnotateClaim("data", "disk.csi.example/iops", "4000");
  std::optional<int> status = corvane_->WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << corvane_->Log();
  EXPECT_EQ(*status, 1);
  // Other threads (the follower's Lease lines) may still log next to it.
  EXPECT_EQ(corvane_->LinesWith("] \"Lost connection to CSI driver, exiting\"").size(), 1u)
      << corvane_->Log();

  // The termination message goes to the fixed path; it is checked (and
  // removed again) only where this test could write it and created it.
  if (!hadTerminationLog && std::filesystem::exists(terminationLog)) {
    std::ifstream in(terminationLog);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Lost connection to CSI driver, exiting");
    std::filesystem::remove(terminationLog);
  }
}

}  // namespace
}  // namespace corvane::e2e
