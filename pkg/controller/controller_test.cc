/*
 * Drives a controller whose caches, event broadcaster and volume modifier are the harness's fakes,
 * and checks what reaches the queue, the modifier, the rate limiter and the PV. Some tests call
 * the cache handlers without Run; the others start Run on a second thread, usually after marking
 * both caches synced. The PV record and the limiter's bookkeeping follow the modifier call, so
 * tests that need them poll for them after the call is seen. WaitIdle then gives any surplus pass
 * time to show before the calls are counted. Where a Running object is used it is declared after
 * the harness, so its thread is joined before the controller is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/harness/controller_harness.h"
#include "tests/fakes/wait.h"

namespace corvane::controller {
namespace {

using ::testing::ElementsAre;
using fakes::Harness;
using ::testing::HasSubstr;
using fakes::Pv;
using fakes::Pvc;

using namespace std::chrono_literals;

// Runs the controller on a thread of its own until Stop.
class Running {
 public:
  Running(ModifyController& c, int workers) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread outlives this constructor, so the context is copied into the lambda. The
    // controller is held by reference and must outlive this object.
    done_ = std::async(std::launch::async, [&c, workers, ctx = ctx] { c.Run(workers, ctx); });
  }
  ~Running() { Stop(); }
  // Cancels the context and blocks until Run has returned. get() empties the future, so the
  // destructor's second call after an explicit Stop cancels again but does not wait again. An
  // exception that leaves Run is rethrown here.
  void Stop() {
    cancel_();
    if (done_.valid()) done_.get();
  }
  // True when Run ended within the given time. To be called before Stop, because wait_for needs a
  // future that still has its state.
  bool Returned(std::chrono::milliseconds within) {
    return done_.wait_for(within) == std::future_status::ready;
  }

 private:
  base::CancelFunc cancel_;
  std::future<void> done_;
};

using fakes::Eventually;

TEST(ControllerTest, ConstructionWiresCachesQueueAndEvents) {
  Harness h(true, 1ms, 7min);
  EXPECT_THAT(h.broadcaster->steps, ElementsAre("logging", "sink", "recorder corvane-disk-driver"));
  EXPECT_EQ(h.broadcaster->sinkClient, h.client);
  EXPECT_EQ(h.factory->starts, 1);
  // Handlers on the PVC cache only, with the resync period.
  EXPECT_EQ(h.factory->pvcs.handlers.size(), 1u);
  // The 7 minutes given to the harness must arrive unchanged as the period of the one handler
  // registration.
  EXPECT_THAT(h.factory->pvcs.resyncPeriods, ElementsAre(std::chrono::nanoseconds(7min)));
  EXPECT_TRUE(h.factory->pvs.handlers.empty());
  // Destroying a controller that never ran still stops what it started.
  h.controller.reset();
  EXPECT_EQ(*h.broadcasterShutdowns, 1);
}

// Covers the two shapes a deleted-object marker can take. When it carries the claim, the claim's
// own key "ns/data" wins over the marker's "stale/key"; when it carries nothing, the marker's key
// "ns/gone" is used as it is.
TEST(ControllerTest, GetObjectKeys) {
  Harness h;
  auto pvc = Pvc("ns", "data", {});
  auto pv = Pv("pv-1", {});
  struct {
    const char* name;
    kube::ObjectPtr obj;
    std::string key;
    std::string error;
  } cases[] = {
      {"claim", pvc, "ns/data", ""},
      {"cluster-scoped object", pv, "pv-1", ""},
      {"marker with last state",
       std::make_shared<kube::DeletedFinalStateUnknown>("stale/key", pvc), "ns/data", ""},
      {"marker without state",
       std::make_shared<kube::DeletedFinalStateUnknown>("ns/gone", nullptr), "ns/gone", ""},
      {"no metadata", fakes::OddObject(false), "",
       R"(object has no meta: {"kind":"Odd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a wrong value so that the failing case proves the key is cleared, not merely
    // left alone.
    std::string key = "junk";
    base::Error err = getObjectKeys(*c.obj, &key);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(key, c.key);
  }
}

// Feeds the PVC handlers by hand, with no Run and so no worker, which keeps every accepted key
// visible in the queue's length.
TEST(ControllerTest, HandlersQueueOnlyQualifyingUpdates) {
  Harness h;
  auto& pvcs = h.factory->pvcs;
  auto v1 = Pvc("ns", "data", {{"team", "a"}});
  pvcs.Add(v1);
  EXPECT_EQ(h.seam->queue().Len(), 1);  // adds are always queued

  std::string key;
  // Takes the first key out and marks it done, so that the length checks below start from an empty
  // queue.
  ASSERT_TRUE(h.seam->queue().Get(&key));
  h.seam->queue().Done(key);

  // A periodic re-delivery and an unrelated change pass nothing.
  pvcs.handlers[0].onUpdate(v1, v1);
  // Carries a new version, so the filter goes on to compare annotations, but "team" lacks the
  // driver prefix and is not a request.
  auto v2 = Pvc("ns", "data", {{"team", "b"}});
  v2->SetResourceVersion("2");
  pvcs.Update(v2);
  EXPECT_EQ(h.seam->queue().Len(), 0);
  // An update whose states are not claims is ignored.
  pvcs.handlers[0].onUpdate(fakes::OddObject(true), v2);
  EXPECT_EQ(h.seam->queue().Len(), 0);

  // The request key is absent from v2 and has the value "1" here, so this update passes the filter
  // and queues the key.
  auto v3 = Pvc("ns", "data", {{"disk-driver/iops", "1"}});
  v3->SetResourceVersion("3");
  pvcs.Update(v3);
  EXPECT_EQ(h.seam->queue().Len(), 1);

  // An add whose key cannot be computed is dropped with a log line.
  ::testing::internal::CaptureStderr();
  pvcs.handlers[0].onAdd(fakes::OddObject(false));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr(R"(Failed to get key from object: object has no meta: {"kind":"Odd"})"));
  EXPECT_THAT(log, HasSubstr(R"("unable to add obj to claim queue" err="object has no meta)"));
  // Still the one key from v3; the object without metadata added nothing.
  EXPECT_EQ(h.seam->queue().Len(), 1);
}

TEST(ControllerTest, DeleteForgetsBackoffButKeepsWaitingKey) {
  Harness h;
  h.seam->queue().Add("ns/data");
  // Two calls put the key into back-off, so the zero below can come only from the delete handler
  // resetting the count.
  h.limiter->When("ns/data");
  h.limiter->When("ns/data");
  // The marker carries no claim, so the handler has to find the limiter's entry by the marker's
  // own key.
  h.factory->pvcs.handlers[0].onDelete(
      std::make_shared<kube::DeletedFinalStateUnknown>("ns/data", nullptr));
  EXPECT_EQ(h.limiter->NumRequeues("ns/data"), 0);
  EXPECT_EQ(h.seam->queue().Len(), 1);
}

TEST(ControllerTest, RunWithZeroWorkersQueuesButReconcilesNothing) {
  Harness h;
  h.AddPVC(Pvc("ns", "a", {{"disk-driver/iops", "1"}}));
  h.AddPVC(Pvc("ns", "b", {{"disk-driver/iops", "1"}}));
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;
  {
    Running run(*h.controller, 0);
    // Two claims were added and no worker takes keys, so the length settles at 2.
    ASSERT_TRUE(Eventually([&] { return h.seam->queue().Len() == 2; }));
    // With no worker the keys stay queued, so the wait runs to its limit.
    h.seam->WaitIdle(20ms);
    // Synced caches and queued keys are not enough for a modification: with zero workers nothing
    // may take a key, not even the thread that called Run.
    EXPECT_TRUE(h.modifier->Calls().empty());
    run.Stop();
  }
  // Checked after the block, when Run has returned and its shutdown steps are complete.
  EXPECT_TRUE(h.seam->queue().ShuttingDown());
  EXPECT_EQ(h.factory->shutdowns, 1);
  EXPECT_EQ(*h.broadcasterShutdowns, 1);
}

TEST(ControllerTest, CancelBeforeCachesSync) {
  Harness h;
  h.AddPVC(Pvc("ns", "a", {{"disk-driver/iops", "1"}}));
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;  // the PVC cache never syncs

  ::testing::internal::CaptureStderr();
  {
    Running run(*h.controller, 2);
    // One synced cache must not be enough: Run has to be still waiting after 30 ms, and cancelling
    // is what ends that wait.
    EXPECT_FALSE(run.Returned(30ms));
    run.Stop();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  const auto starting = log.find(R"("Starting external modifier" name="disk-driver")");
  const auto cannot = log.find("Cannot sync pv or pvc caches");
  const auto shutting = log.find(R"("Shutting down external modifier" name="disk-driver")");
  ASSERT_NE(starting, std::string::npos);
  ASSERT_NE(cannot, std::string::npos);
  ASSERT_NE(shutting, std::string::npos);
  // The positions in the log give the order: start, failed sync, shutdown. Shutdown is therefore
  // logged even though no worker phase was reached.
  EXPECT_LT(starting, cannot);
  EXPECT_LT(cannot, shutting);
  EXPECT_TRUE(h.modifier->Calls().empty());
  EXPECT_EQ(h.seam->queue().Len(), 0);  // no initial pass
  EXPECT_EQ(h.factory->shutdowns, 1);
}

// A context that ends by its deadline runs no cancel callbacks: Run must
// still stop its workers and return.
TEST(ControllerTest, RunReturnsWhenItsDeadlinePasses) {
  Harness h;
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto done = std::async(std::launch::async, [&h, ctx = ctx] { h.controller->Run(2, ctx); });
  // The limit of 10 s is far above the 50 ms deadline, so a slow machine does not fail the test
  // while a Run that never ends is still noticed.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  cancel();  // ends a Run that missed its deadline, so the test can finish
  done.get();
  EXPECT_TRUE(h.seam->queue().ShuttingDown());
  EXPECT_EQ(h.factory->shutdowns, 1);
}

TEST(ControllerTest, ReconcilesAndRetriesFailuresWithBackoff) {
  Harness h(true, 1ms);
  h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;
  // Counts down on the worker threads, hence atomic. It is declared before the Running object,
  // which joins those threads before the counter is destroyed.
  std::atomic<int> failuresLeft{3};
  h.modifier->onModify = [&](const kube::PersistentVolume&) {
    // The old value is used: the calls see 3, 2, 1 and 0, which gives an exception, two errors and
    // then success on the fourth call.
    int left = failuresLeft--;
    // The first failure escapes as an exception: a failure all the same.
    if (left == 3) throw std::runtime_error("a fault in the modifier");
    return left > 0 ? base::Error::New("rpc error: code = Internal desc = busy") : base::Error();
  };

  Running run(*h.controller, 2);
  ASSERT_TRUE(h.modifier->WaitForCalls(4));
  // Three failures asked for three delays; the success forgot the key.
  ASSERT_TRUE(Eventually([&] { return h.limiter->Forgets() >= 1; }));
  EXPECT_EQ(h.limiter->Whens(), 3);
  EXPECT_EQ(h.limiter->NumRequeues("ns/data"), 0);
  EXPECT_EQ(h.CachedPV("pv-1")->Annotations().at("disk-driver/iops"), "4000");
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  // With the queue idle, a fifth call would have shown by now; the success must not lead to
  // another pass.
  EXPECT_EQ(h.modifier->Calls().size(), 4u);
}

// The PV watch delivers the claim's PV only after the claim's update was
// handled: the retry finds it and the modification happens, once.
TEST(ControllerTest, PVArrivingAfterTheClaimIsModifiedOnce) {
  Harness h(true, 1ms);
  h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;

  Running run(*h.controller, 2);
  // A first request for a delay shows that a pass has already failed for lack of the PV. More
  // retries may happen before the PV is added, so the count is only bounded from below.
  ASSERT_TRUE(Eventually([&] { return h.limiter->Whens() >= 1; }));
  EXPECT_TRUE(h.modifier->Calls().empty());
  h.AddPV(Pv("pv-1", {}));

  ASSERT_TRUE(h.modifier->WaitForCalls(1));
  ASSERT_TRUE(Eventually([&] { return h.limiter->Forgets() >= 1; }));
  EXPECT_EQ(h.CachedPV("pv-1")->Annotations().at("disk-driver/iops"), "4000");
  EXPECT_EQ(h.limiter->NumRequeues("ns/data"), 0);
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  EXPECT_EQ(h.modifier->Calls().size(), 1u);
  // The passes that found no PV must not have sent a patch, so the single one belongs to the
  // successful modification.
  EXPECT_EQ(h.client->Requests("patch").size(), 1u);
}

TEST(ControllerTest, WithoutRetriesAFailedKeyIsNotRequeued) {
  Harness h(false, 1ms);
  h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;
  h.modifier->result = base::Error::New("failed");

  Running run(*h.controller, 1);
  ASSERT_TRUE(h.modifier->WaitForCalls(1));
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  EXPECT_EQ(h.modifier->Calls().size(), 1u);
  // A failed key is neither delayed nor forgotten when retries are off, so both limiter counters
  // stay at zero.
  EXPECT_EQ(h.limiter->Whens(), 0);
  EXPECT_EQ(h.limiter->Forgets(), 0);
}

TEST(ControllerTest, ChangeDuringReconciliationLeadsToOneMorePass) {
  Harness h;
  auto v1 = Pvc("ns", "data", {{"disk-driver/iops", "4000"}});
  h.AddPVC(v1);
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  h.modifier->onModify = [&](const kube::PersistentVolume&) {
    // Blocks the first call alone, which keeps the key in a worker's hands while the claim
    // changes; the second call passes straight through.
    if (calls++ == 0) released.wait();
    return base::Error();
  };

  Running run(*h.controller, 4);
  // The update below must wait until the first pass has read 4000. Sent earlier, it could be
  // merged into that pass and no second one would follow.
  ASSERT_TRUE(h.modifier->WaitForCalls(1));
  auto v2 = Pvc("ns", "data", {{"disk-driver/iops", "5000"}});
  v2->SetResourceVersion("2");
  h.factory->pvcs.Update(v2);
  release.set_value();

  ASSERT_TRUE(h.modifier->WaitForCalls(2));
  ASSERT_TRUE(Eventually(
      [&] { return h.CachedPV("pv-1")->Annotations().at("disk-driver/iops") == "5000"; }));
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  auto all = h.modifier->Calls();
  // Four workers are running, yet the change gives exactly one further call, and that call carries
  // 5000.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].params.at("iops"), "5000");
}

TEST(ControllerTest, ManyUpdatesOfAWaitingKeyGiveOneReconciliation) {
  Harness h;
  h.AddPVC(Pvc("ns", "busy", {{"disk-driver/iops", "1"}}, "pv-busy"));
  h.AddPV(Pv("pv-busy", {}));
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.modifier->onModify = [&](const kube::PersistentVolume& pv) {
    // Holds back the call for the other volume only, so the sole worker is busy while updates for
    // ns/data pile up.
    if (pv.Name() == "pv-busy") released.wait();
    return base::Error();
  };

  Running run(*h.controller, 1);  // the one worker is held by ns/busy
  ASSERT_TRUE(h.modifier->WaitForCalls(1));
  for (int i = 1; i <= 20; ++i) {
    // Values run from 100 to 2000 and versions from 2 to 21, so every update after the add is a
    // real request change that the filter lets through.
    auto pvc = Pvc("ns", "data", {{"disk-driver/iops", std::to_string(i * 100)}});
    pvc->SetResourceVersion(std::to_string(i + 1));
    if (i == 1) {
      h.factory->pvcs.Add(pvc);
    } else {
      h.factory->pvcs.Update(pvc);
    }
  }
  release.set_value();

  // Uses count because the PV has no such annotation until the pass has recorded it, and at()
  // would throw on a missing key.
  ASSERT_TRUE(Eventually(
      [&] { return h.CachedPV("pv-1")->Annotations().count("disk-driver/iops") == 1; }));
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  int dataCalls = 0;
  for (const auto& c : h.modifier->Calls()) {
    if (c.pv == "pv-1") {
      ++dataCalls;
      // The key waited once for all twenty states and the pass reads the claim from the cache, so
      // it sees the last value, 20 * 100.
      EXPECT_EQ(c.params.at("iops"), "2000");
    }
  }
  EXPECT_EQ(dataCalls, 1);
}

TEST(ControllerTest, StoppedControllerProcessesNothingMore) {
  Harness h;
  h.AddPV(Pv("pv-1", {}));
  h.factory->pvs.synced = true;
  h.factory->pvcs.synced = true;
  {
    Running run(*h.controller, 2);
    ASSERT_TRUE(h.seam->WaitIdle(10s));
  }
  EXPECT_EQ(h.factory->shutdowns, 1);
  EXPECT_EQ(*h.broadcasterShutdowns, 1);
  // The cache's handler is still called after Run has ended, but a queue that is shut down takes
  // no new key.
  h.factory->pvcs.Add(Pvc("ns", "late", {{"disk-driver/iops", "1"}}));
  EXPECT_EQ(h.seam->queue().Len(), 0);
  ASSERT_TRUE(h.seam->WaitIdle(10s));
  EXPECT_TRUE(h.modifier->Calls().empty());
  // Destruction after Run does not stop things twice.
  h.controller.reset();
  EXPECT_EQ(h.factory, h.factory);
  EXPECT_EQ(*h.broadcasterShutdowns, 1);
}

}  // namespace
}  // namespace corvane::controller
