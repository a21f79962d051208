// The program follows the external-resizer's Lease: its controller runs only
// while the Lease names this host, and a Lease that falls silent ends it.
#include <gmock/gmock.h>

#include "tests/e2e/fixture.h"

namespace corvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class E2ELeadershipTest : public E2ETest {
 protected:
  // Waits until exactly `n` PVC watches are open: each running controller
  // keeps one.
  bool WaitForControllers(int n) {
    return Eventually([&] { return OpenWatches("persistentvolumeclaims") == n; }, 10s);
  }
};

TEST_F(E2ELeadershipTest, ControllerRunsOnlyWhileTheLeaseNamesThisHost) {
  StartDriver();
  CreateLease("another-host");
  LeaseRenewer resizer(*sim_, namespace_, kLeaseName, "another-host");
  StartCorvane();
  const std::string starting = "\"leaseHandler: Starting ModifyController\" leaseIdentity=\"" + host_ + "\" currentLeader=\"" + host_ + "\"";
  const std::string stopping = "\"leaseHandler: Stopping ModifyController\" leaseIdentity=\"" + host_ + "\" currentLeader=";

  // Another pod leads: several updates seen, nothing started.
  ASSERT_TRUE(corvane_->WaitForLog(
      "\"leaseHandler: Lease updated\" currentLeader=\"another-host\" leaseIdentity=\"" + host_ + "\"", 10s, 3));
  EXPECT_TRUE(corvane_->LinesWith("Starting ModifyController").empty());
  EXPECT_EQ(OpenWatches("persistentvolumeclaims"), 0);

  // This host leads: one controller, however many updates follow.
  resizer.SetHolder(host_);
  ASSERT_TRUE(corvane_->WaitForLog(starting, 10s));
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\" name=\"disk.csi.example\"", 10s));
  EXPECT_TRUE(WaitForControllers(1));
  ASSERT_TRUE(corvane_->WaitForLog("currentLeader=\"" + host_ + "\" leaseIdentity", 10s, 4));
  EXPECT_EQ(corvane_->LinesWith("Starting ModifyController").size(), 1u);

  // Another holder stops it.
  resizer.SetHolder("another-host");
  ASSERT_TRUE(corvane_->WaitForLog(stopping + "\"another-host\"", 10s));
  EXPECT_TRUE(corvane_->WaitForLog("\"Shutting down external modifier\"", 10s));
  EXPECT_TRUE(WaitForControllers(0));

  // Back to this host: a fresh controller.
  resizer.SetHolder(host_);
  ASSERT_TRUE(corvane_->WaitForLog(starting, 10s, 2));
  EXPECT_TRUE(WaitForControllers(1));

  // A Lease without holder stops it too.
  resizer.SetHolder(std::nullopt);
  ASSERT_TRUE(corvane_->WaitForLog(stopping + "\"\"", 10s));
  EXPECT_TRUE(WaitForControllers(0));

  resizer.SetHolder(host_);
  ASSERT_TRUE(corvane_->WaitForLog(starting, 10s, 3));
  EXPECT_TRUE(WaitForControllers(1));
  EXPECT_EQ(corvane_->LinesWith("Stopping ModifyController").size(), 2u);
  EXPECT_EQ(corvane_->LinesWith("\"Starting external modifier\"").size(), 3u);
  EXPECT_TRUE(corvane_->Running());
}

// A holder that flips back and forth faster than controllers start and stop
// leaves, once it settles, exactly the controllers the last holder asks for.
TEST_F(E2ELeadershipTest, FlippingHolderSettlesOnOneController) {
  StartDriver();
  CreateLease("another-host");
  StartCorvane();
  ASSERT_TRUE(corvane_->WaitForLog("leaseHandler: Looking for external-resizer lease holder", 10s));
  const std::string path =
      "/apis/coordination.k8s.io/v1/namespaces/" + namespace_ + "/leases/" + kLeaseName;
  for (int i = 0; i < 20; ++i) {
    json patch = {{"spec", {{"holderIdentity", i % 2 == 0 ? host_ : "another-host"}}}};
    ASSERT_EQ(sim_->Request("PATCH", path, patch.dump(), "application/merge-patch+json").code, 200);
  }
  LeaseRenewer resizer(*sim_, namespace_, kLeaseName, host_);
  ASSERT_TRUE(corvane_->WaitForLog("\"leaseHandler: Starting ModifyController\"", 10s));
  EXPECT_TRUE(WaitForControllers(1));
  // Stays at one while the Lease keeps naming this host. The first start
  // may come while flips are still queued (each start and stop opens and
  // closes two watches, slow under the sanitizers), so the updates waited
  // for are those flips, at most twenty, and then five renewals.
  const size_t updates = corvane_->LinesWith("leaseHandler: Lease updated").size();
  ASSERT_TRUE(corvane_->WaitForLog("leaseHandler: Lease updated", 20s, updates + 20 + 5));
  EXPECT_EQ(OpenWatches("persistentvolumeclaims"), 1);
  EXPECT_EQ(corvane_->LinesWith("Starting ModifyController").size(),
            corvane_->LinesWith("Stopping ModifyController").size() + 1);

  resizer.SetHolder("another-host");
  EXPECT_TRUE(WaitForControllers(0));
  EXPECT_EQ(corvane_->LinesWith("Starting ModifyController").size(),
            corvane_->LinesWith("Stopping ModifyController").size());
}

// The resizer's Lease is renewed for a while, then deleted: after one resync
// period without an update the process ends, even though a Lease of that
// name is still renewed in another namespace.
TEST_F(E2ELeadershipTest, SilentLeaseEndsTheProcess) {
  StartDriver();
  CreateLease(host_);
  CreateLease(host_, "elsewhere");
  LeaseRenewer elsewhere(*sim_, "elsewhere", kLeaseName, host_);
  auto resizer = std::make_unique<LeaseRenewer>(*sim_, namespace_, kLeaseName, host_);
  StartCorvane();
  ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 10s));
  ASSERT_TRUE(WaitForControllers(1));

  resizer.reset();
  sim::HttpResult r = sim_->Request(
      "DELETE", "/apis/coordination.k8s.io/v1/namespaces/" + namespace_ + "/leases/" + kLeaseName);
  ASSERT_EQ(r.code, 200) << r.body;
  const auto deleted = std::chrono::steady_clock::now();

  std::optional<int> status = corvane_->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  // The timeout counts from the last update the follower took, shortly
  // before the deletion.
  EXPECT_GE(std::chrono::steady_clock::now() - deleted, 1000ms);
  // The cancelled controller may still log its shutdown next to the fatal line.
  std::vector<std::string> fatal = corvane_->LinesWith(
      "] leaseHandler: No external-resizer lease update received within timeout period. "
      "Timeout: 2s");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], StartsWith("F"));
}

}  // namespace
}  // namespace corvane::e2e
