/*
 * Tests the CSI modifier at two levels. The CsiModifierTest cases use a fake client that records
 * its calls, to check which volume handle is sent, how errors come back and what deadline the call
 * carries. The CsiModifierDriverTest cases send the same kind of request through the real client
 * over a Unix socket to a sample driver, and check what that driver recorded or how its failure
 * reaches the caller.
 */
#include "pkg/modifier/csi_modifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/fakes/fake_driver_client.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane::modifier {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Wraps `spec` in a minimal PV named pv-1, the name that the expected error texts contain. A PV
// that does not parse throws, which gtest reports as a failure of the running test.
std::shared_ptr<kube::PersistentVolume> ParsePv(const json& spec) {
  json j = {{"apiVersion", "v1"},
            {"kind", "PersistentVolume"},
            {"metadata", {{"name", "pv-1"}}},
            {"spec", spec}};
  std::shared_ptr<kube::PersistentVolume> pv;
  base::Error err = kube::PersistentVolume::FromJson(j.dump(), &pv);
  if (err) throw std::runtime_error(err.message());
  return pv;
}

// Covers both ways to a handle: read directly from a CSI source, or made by translating an in-tree
// one. A CSI source is used even if it names another driver. For in-tree sources, the modifier's
// driver name only decides whether translation is tried; the source field then picks the rule,
// which is why a cinder volume passes under the EBS driver name.
TEST(CsiModifierTest, ResolvesVolumeHandle) {
  struct {
    const char* name;
    std::string driverName;
    json spec;
    std::string volumeID;  // empty: no call
    std::string error;
  } cases[] = {
      {"CSI source",
       "disk-driver",
       {{"csi", {{"driver", "disk-driver"}, {"volumeHandle", "vol-9"}}}},
       "vol-9",
       ""},
      {"CSI source of another driver",
       "disk-driver",
       {{"csi", {{"driver", "other"}, {"volumeHandle", "h-2"}}}},
       "h-2",
       ""},
      {"in-tree, driver not migrated",
       "disk-driver",
       {{"awsElasticBlockStore", {{"volumeID", "vol-1"}}}},
       "",
       "volume pv-1 is not migrated to CSI"},
      {"in-tree of the driver",
       "ebs.csi.aws.com",
       {{"awsElasticBlockStore", {{"volumeID", "aws://z/vol-1"}}}},
       "vol-1",
       ""},
      {"in-tree of another migrated plugin",
       "ebs.csi.aws.com",
       {{"cinder", {{"volumeID", "c-7"}}}},
       "c-7",
       ""},
      {"no translation rule",
       "ebs.csi.aws.com",
       {{"hostPath", {{"path", "/data"}}}},
       "",
       "failed to translate persistent volume: no CSI translation for the volume source of "
       "persistent volume pv-1"},
      {"no source at all", "disk-driver", json::object(), "", "volume pv-1 is not migrated to CSI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto csi = std::make_shared<fakes::FakeDriverClient>();
    // The null Kubernetes client is enough here because Modify does not use it.
    ModifierPtr m = NewFromClient(c.driverName, csi, nullptr, 10s);
    EXPECT_EQ(m->Name(), c.driverName);
    auto pv = ParsePv(c.spec);
    const std::string before = pv->ToJson();
    base::Error err = m->Modify(*pv, {{"iops", "4000"}}, {});
    EXPECT_EQ(err.message(), c.error);
    // Translation works on a copy, so the caller's PV must serialize exactly as it did before the
    // call.
    EXPECT_EQ(pv->ToJson(), before);
    if (c.volumeID.empty()) {
      // A PV whose handle cannot be resolved must fail before the driver is contacted.
      EXPECT_TRUE(csi->calls.empty());
      continue;
    }
    ASSERT_EQ(csi->calls.size(), 1u);
    EXPECT_EQ(csi->calls[0].volumeID, c.volumeID);
    EXPECT_EQ(csi->calls[0].params, (driver::StringMap{{"iops", "4000"}}));
    EXPECT_TRUE(csi->calls[0].reqContext.empty());
  }
}

TEST(CsiModifierTest, TranslationErrorKeepsCause) {
  auto csi = std::make_shared<fakes::FakeDriverClient>();
  auto m = NewFromClient("ebs.csi.aws.com", csi, nullptr, 10s);
  base::Error err =
      m->Modify(*ParsePv({{"awsElasticBlockStore", {{"volumeID", "aws://z/bad"}}}}), {}, {});
  EXPECT_EQ(err.message(),
            "failed to translate persistent volume: invalid format for AWS volume (aws://z/bad)");
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.cause().message(), "invalid format for AWS volume (aws://z/bad)");
}

TEST(CsiModifierTest, DriverErrorIsReturnedUnchanged) {
  auto csi = std::make_shared<fakes::FakeDriverClient>();
  // Code 9 is gRPC's FailedPrecondition. Modify returns the client's error without wrapping it, so
  // both text and code must match, letting callers still decide by code.
  csi->result =
      base::Error::Coded(base::kGrpcDomain, 9, "rpc error: code = FailedPrecondition desc = busy");
  auto m = NewFromClient("disk-driver", csi, nullptr, 10s);
  base::Error err =
      m->Modify(*ParsePv({{"csi", {{"driver", "d"}, {"volumeHandle", "v"}}}}), {}, {});
  EXPECT_EQ(err.message(), csi->result.message());
  EXPECT_TRUE(err.Is(base::kGrpcDomain, 9));
  EXPECT_EQ(csi->closes, 0);
}

// The fake client hangs, so only the modifier's own 100 ms deadline can end the call.
TEST(CsiModifierTest, CallRunsUnderItsOwnDeadline) {
  auto csi = std::make_shared<fakes::FakeDriverClient>();
  csi->hang = true;
  auto m = NewFromClient("disk-driver", csi, nullptr, 100ms);
  const auto start = std::chrono::steady_clock::now();
  base::Error err =
      m->Modify(*ParsePv({{"csi", {{"driver", "d"}, {"volumeHandle", "v"}}}}), {}, {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(base::kContextDomain, base::kDeadlineExceeded)) << err.message();
  // The clock was started before Modify, so a shorter time would mean that the call ended ahead of
  // its deadline.
  EXPECT_GE(elapsed, 100ms);
  ASSERT_EQ(csi->calls.size(), 1u);
  ASSERT_TRUE(csi->calls[0].deadline.has_value());
  // The deadline is fixed before the client is called, so at most 100 ms can remain by then. The
  // lower bound of 50 ms leaves room for a slow machine while still showing that most of the
  // timeout reaches the driver.
  EXPECT_LE(*csi->calls[0].deadline - csi->calls[0].at, 100ms);
  EXPECT_GT(*csi->calls[0].deadline - csi->calls[0].at, 50ms);
}

// The real driver client over gRPC, against the sample driver.
class CsiModifierDriverTest : public ::testing::Test {
 protected:
  void Start(sampledriver::SampleDriverOptions options) {
    // The process id in the socket path keeps test processes running at the same time from sharing
    // a socket.
    path_ = "/tmp/corvane-modifier-" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(sampledriver::SampleDriver::Start(path_, options, &driver_).ok());
    driver::ClientPtr c;
    base::Error err = driver::New(path_, 5s, nullptr, &c);
    ASSERT_TRUE(err.ok()) << err.message();
    client_ = std::move(c);
  }
  // The client is let go before the driver it talks to is stopped. The modifier made in the test
  // body, which shares the client, is already gone by now. driver_ is still null if Start failed
  // before creating it.
  void TearDown() override {
    client_.reset();
    if (driver_) driver_->Stop();
  }
  std::vector<json> ModifyRecords() {
    std::vector<json> out;
    for (const auto& line : driver_->Records()) {
      json j = json::parse(line);
      // Only modification calls are kept, so other calls the driver may have recorded do not upset
      // the count that a test expects.
      if (j["method"] == "/modify.v1.Modify/ModifyVolumeProperties") out.push_back(j);
    }
    return out;
  }

  std::string path_;
  std::unique_ptr<sampledriver::SampleDriver> driver_;
  std::shared_ptr<driver::Client> client_;
};

TEST_F(CsiModifierDriverTest, SendsHandleAndParameters) {
  Start({});
  auto m = NewFromClient("disk.csi.example", client_, nullptr, 5s);
  base::Error err =
      m->Modify(*ParsePv({{"csi", {{"driver", "disk.csi.example"}, {"volumeHandle", "vol-42"}}}}),
                {{"iops", "4000"}, {"type", "gp3"}}, {});
  ASSERT_TRUE(err.ok()) << err.message();
  auto records = ModifyRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "vol-42");
  EXPECT_EQ(records[0]["parameters"], json({{"iops", "4000"}, {"type", "gp3"}}));
  // An empty request context must arrive as an empty object, with nothing added on the way.
  EXPECT_EQ(records[0]["context"], json::object());
}

TEST_F(CsiModifierDriverTest, HangingDriverEndsAtDeadline) {
  sampledriver::SampleDriverOptions options;
  options.hang_modify = true;
  Start(options);
  auto m = NewFromClient("disk.csi.example", client_, nullptr, 200ms);
  const auto start = std::chrono::steady_clock::now();
  base::Error err =
      m->Modify(*ParsePv({{"csi", {{"driver", "d"}, {"volumeHandle", "vol-1"}}}}), {}, {});
  // The limit is far above the 200 ms deadline, to tolerate a slow machine, yet low enough to
  // catch a call that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Through the real client the timeout surfaces as a gRPC status rather than the context error
  // seen with the fake. Only the prefix is compared, which leaves the description open.
  EXPECT_THAT(err.message(), ::testing::StartsWith("rpc error: code = DeadlineExceeded desc = "));
}

TEST_F(CsiModifierDriverTest, DriverFailure) {
  sampledriver::SampleDriverOptions options;
  // Code 3 is gRPC's InvalidArgument. The percent sign in the message checks that driver text is
  // not taken for a format string on its way back.
  options.fail_modify = sampledriver::Fault{3, "iops 100% too high"};
  Start(options);
  auto m = NewFromClient("disk.csi.example", client_, nullptr, 5s);
  base::Error err = m->Modify(*ParsePv({{"csi", {{"driver", "d"}, {"volumeHandle", "vol-1"}}}}),
                              {{"iops", "9"}}, {});
  EXPECT_EQ(err.message(), "rpc error: code = InvalidArgument desc = iops 100% too high");
  EXPECT_TRUE(err.Is(base::kGrpcDomain, 3));
}

}  // namespace
}  // namespace corvane::modifier
