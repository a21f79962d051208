/*
 * Runs syncPVC against a harness whose modifier, API client, event recorder and caches are
 * doubles. Tests put a claim and a PV into the caches, run one or more passes, and then check the
 * returned error along with what the doubles and the log recorded. State carries over between
 * passes on one harness, which the retry cases rely on, so the table-driven tests build a new
 * harness for each row. The expected log lines, events and error messages are compared as literal
 * text, so rewording one in the reconciler shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "tests/harness/controller_harness.h"

namespace corvane::controller {
namespace {

using ::testing::ElementsAre;
using fakes::Harness;
using ::testing::HasSubstr;
using fakes::Pv;
using fakes::Pvc;
using fakes::RecordedEvent;

// Runs `fn` and returns what it logged.
std::string Logged(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  // googletest allows one stderr capture at a time, so calls to this helper cannot be nested, and
  // fn has to return normally for the capture to be closed.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// googletest constructs a new fixture for each TEST_F, so h_ starts out fresh in every test.
class SyncTest : public ::testing::Test {
 protected:
  base::Error Sync(const std::string& key = "ns/data") { return h_.sync->syncPVC(key); }
  void ExpectInProgressEmpty() {
    // The in-progress set is keyed by namespace and name, so a newly built claim without
    // annotations finds the same entry as the one under test. Only ns/data is looked up, not the
    // whole set.
    EXPECT_FALSE(h_.sync->ifPVCModificationInProgress(*Pvc("ns", "data", {})));
  }
  std::vector<RecordedEvent> Events() { return h_.recorder->Events(); }

  Harness h_;
};

// Every way through reconciliation that ends without work and without error.
TEST_F(SyncTest, NothingToDo) {
  // The rows follow the order of the checks in syncPVC and pvcNeedsModification. Each logLine
  // belongs to one exit, which proves that the pass ended there and not at an earlier check with
  // the same empty outcome.
  struct {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* logLine;
  } cases[] = {
      {"claim deleted", [](Harness&) {},
       R"("PVC is deleted or does not exist" namespace="ns" name="data")"},
      {"no volume name",
       [](Harness& h) {
         // No PV is added because the empty volume name ends the pass before the PV lookup.
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}, "", "Pending"));
       },
       R"("PV bound to PVC is not created yet" pvc="ns/data")"},
      {"pending phase",
       [](Harness& h) {
         // The claim names a volume and that volume is cached, so the lookup succeeds and the
         // phase check is what stops the pass. Without the PV the result would be an error.
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}, "pv-1", "Pending"));
         h.AddPV(Pv("pv-1", {}));
       },
       R"("pvc is not bound" pvc="ns/data")"},
      {"lost phase",
       [](Harness& h) {
         // Any phase other than Bound is turned away, not just Pending.
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}, "pv-1", "Lost"));
         h.AddPV(Pv("pv-1", {}));
       },
       R"("pvc is not bound" pvc="ns/data")"},
      {"all applied",
       [](Harness& h) {
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}, {"disk-driver/type", "gp3"}}));
         h.AddPV(Pv("pv-1", {{"disk-driver/iops", "1"}, {"disk-driver/type", "gp3"}}));
       },
       R"("annotations not updated" pvc="ns/data")"},
      {"request removed, PV keeps value",
       [](Harness& h) {
         // Only annotations on the claim can ask for a change. Taking one away leaves iops=1 on
         // the PV and triggers no call to undo it.
         h.AddPVC(Pvc("ns", "data", {}));
         h.AddPV(Pv("pv-1", {{"disk-driver/iops", "1"}}));
       },
       R"("annotations not updated" pvc="ns/data")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    base::Error err;
    std::string log = Logged([&] { err = h.sync->syncPVC("ns/data"); });
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_THAT(log, HasSubstr(R"("Started PVC processing" key="ns/data")"));
    EXPECT_THAT(log, HasSubstr(c.logLine));
    EXPECT_TRUE(h.modifier->Calls().empty());
    // Even the started event must be absent, since it is sent from modifyPVC, which none of these
    // rows reach.
    EXPECT_TRUE(h.recorder->Events().empty());
    EXPECT_TRUE(h.client->Requests("patch").empty());
  }
}

// A PV that has not reached its cache yet is warned about and retried, not
// forgotten: the claim's request would otherwise be lost.
TEST_F(SyncTest, PVNotCachedYetIsRetried) {
  // With its defaults, Pvc builds a bound claim on volume pv-1. That PV is deliberately not added.
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}));
  base::Error err;
  std::string log = Logged([&] { err = Sync(); });
  EXPECT_THAT(log, HasSubstr(R"(PV "pv-1" bound to PVC ns/data not found)"));
  EXPECT_EQ(err.message(), R"(PV "pv-1" bound to PVC ns/data not found in the PV cache)");
  EXPECT_TRUE(h_.modifier->Calls().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(SyncTest, LookupFailures) {
  // The domain and code make this error recognisable after wrapping, which the message text alone
  // would not show.
  const base::Error storeErr = base::Error::Coded("test", 7, "store broken");
  struct {
    const char* name;
    std::string key;
    std::function<void(Harness&)> setup;
    std::string message;
    // True where the reconciler wraps with %w, as for the claim lookup. The PV lookup formats its
    // cause with %v, so the text survives but Is("test", 7) no longer matches.
    bool keepsCause;
  } cases[] = {
      {"key of three parts", "a/b/c", [](Harness&) {},
       R"(cannot get namespace and name from key (a/b/c): unexpected key format: "a/b/c")", false},
      {"PVC cache fails", "ns/data", [&](Harness& h) { h.factory->pvcs.store.getError = storeErr; },
       "cannot get PVC for key (ns/data): store broken", true},
      {"not a PVC", "ns/data",
       [](Harness& h) {
         // Stored directly under the claim's key, so that the lookup succeeds and the cast to a
         // PVC is what fails.
         h.factory->pvcs.store.Put("ns/data", fakes::OddObject(true));
       },
       R"(expected PVC for key (ns/data) but got {"kind":"Odd"})", false},
      {"PV cache fails", "ns/data",
       [&](Harness& h) {
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}));
         h.factory->pvs.store.getError = storeErr;
       },
       R"(get PV "pv-1" of pvc "ns/data" failed: store broken)", false},
      {"not a PV", "ns/data",
       [](Harness& h) {
         h.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "1"}}));
         h.factory->pvs.store.Put("pv-1", fakes::OddObject(true));
       },
       R"(expected volume but got {"kind":"Odd"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    base::Error err = h.sync->syncPVC(c.key);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.Is("test", 7), c.keepsCause);
    EXPECT_TRUE(h.modifier->Calls().empty());
  }
}

TEST_F(SyncTest, SuccessCallsDriverPatchesPVAndRefreshesCache) {
  // Four annotations, two of them requests: type-status and the one with the foreign prefix other/
  // must not become parameters. The driver should receive iops=4000 and type=gp3 with the prefix
  // removed.
  h_.AddPVC(Pvc("ns", "data",
                {{"disk-driver/iops", "4000"},
                 {"disk-driver/type", "gp3"},
                 {"disk-driver/type-status", "x"},
                 {"other/iops", "9"}}));
  // The type is already recorded, so the missing iops value alone makes the claim need
  // modification.
  h_.AddPV(Pv("pv-1", {{"disk-driver/type", "gp3"}, {"keep.me/owner", "team-a"}}, "vol-123"));

  ASSERT_TRUE(Sync().ok());

  // Every request goes to the driver, also the one already applied.
  auto calls = h_.modifier->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pv, "pv-1");
  EXPECT_EQ(calls[0].handle, "vol-123");
  EXPECT_EQ(calls[0].params, (kube::StringMap{{"iops", "4000"}, {"type", "gp3"}}));
  EXPECT_TRUE(calls[0].reqContext.empty());

  EXPECT_THAT(
      Events(),
      ElementsAre(RecordedEvent{"ns/data", "Normal", "VolumeModificationStarted",
                                "External modifier is modifying volume pv-1"},
                  RecordedEvent{"ns/data", "Normal", "VolumeModificationSuccessful",
                                "External modifier has successfully modified volume pv-1"}));

  // Only the changed annotation is patched; the PV's other annotations stay.
  auto patches = h_.client->Requests("patch");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].resource, "persistentvolumes");
  // PVs are cluster-scoped, so the request carries no namespace.
  EXPECT_EQ(patches[0].ns, "");
  EXPECT_EQ(patches[0].name, "pv-1");
  EXPECT_EQ(patches[0].patchType, "application/strategic-merge-patch+json");
  // Setting type to gp3 on the clone leaves it equal to the old PV, so the diff holds iops only.
  // Both sides are parsed so that key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(patches[0].body),
            nlohmann::json::parse(R"({"metadata":{"annotations":{"disk-driver/iops":"4000"}}})"));

  // The cache takes the server's answer in the form it keeps: of the
  // annotations only the driver's.
  auto cached = h_.CachedPV("pv-1");
  EXPECT_EQ(cached->Annotations(),
            (kube::Annotations{{"disk-driver/iops", "4000"}, {"disk-driver/type", "gp3"}}));
  ExpectInProgressEmpty();

  // The cache already holds the applied values: nothing is pending.
  base::Error err;
  std::string log = Logged([&] { err = Sync(); });
  EXPECT_TRUE(err.ok());
  EXPECT_THAT(log, HasSubstr(R"("annotations not updated" pvc="ns/data")"));
  EXPECT_THAT(log, HasSubstr(R"("No need to modify PVC" pvc="ns/data")"));
  EXPECT_EQ(h_.modifier->Calls().size(), 1u);
}

TEST_F(SyncTest, PVWithoutAnnotationsReceivesEveryParameter) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}, {"disk-driver/type", "gp3"}}));
  h_.AddPV(Pv("pv-1", {}));
  ASSERT_TRUE(Sync().ok());
  auto patches = h_.client->Requests("patch");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(patches[0].body),
      nlohmann::json::parse(
          R"({"metadata":{"annotations":{"disk-driver/iops":"4000","disk-driver/type":"gp3"}}})"));
}

TEST_F(SyncTest, VolumeAttributesClassRefusals) {
  struct {
    // Both classes are set explicitly in each row. When both are non-empty the claim's is checked
    // first, so its message is the one expected.
    const char* name;
    std::string pvcClass, pvClass;
    std::string event, error;  // empty: not refused
  } cases[] = {
      {"PVC names a class", "gold", "",
       "Refusing to modify pv-1 (via annotation) because PVC data has a VAC associated",
       "Refusing to modify because PVC has a VAC associated"},
      {"PV names a class", "", "gold",
       "Refusing to modify pv-1 (via annotation) because it has a VAC associated",
       "Refusing to modify because PV has a VAC associated"},
      {"both name one", "gold", "silver",
       "Refusing to modify pv-1 (via annotation) because PVC data has a VAC associated",
       "Refusing to modify because PVC has a VAC associated"},
      {"present but empty", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto pvc = Pvc("ns", "data", {{"disk-driver/iops", "1"}});
    pvc->SetVolumeAttributesClassName(c.pvcClass);
    auto pv = Pv("pv-1", {});
    pv->SetVolumeAttributesClassName(c.pvClass);
    h.AddPVC(pvc);
    h.AddPV(pv);
    // A second pass on the same harness shows that a refusal leaves nothing behind that would
    // silence or change the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      base::Error err = h.sync->syncPVC("ns/data");
      if (c.error.empty()) {
        EXPECT_TRUE(err.ok()) << err.message();
        break;
      }
      EXPECT_EQ(err.message(), c.error);
      // The refusal repeats on every retry and never reaches the driver.
      auto events = h.recorder->Events();
      // One event per attempt: the refusal comes before the started event, so the failure is the
      // only thing reported.
      ASSERT_EQ(events.size(), static_cast<size_t>(attempt + 1));
      EXPECT_EQ(events.back(),
                (RecordedEvent{"ns/data", "Warning", "VolumeModificationFailed", c.event}));
      EXPECT_TRUE(h.modifier->Calls().empty());
      EXPECT_TRUE(h.client->Requests("patch").empty());
      EXPECT_FALSE(h.sync->ifPVCModificationInProgress(*pvc));
    }
    if (c.error.empty()) {
      EXPECT_EQ(h.modifier->Calls().size(), 1u);
    }
  }
}

TEST_F(SyncTest, ModifierFailureIsReportedVerbatim) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h_.AddPV(Pv("pv-1", {}));
  // The percent signs and the %d would be altered if the driver's text were ever used as a format
  // string instead of as an argument.
  const base::Error driverErr = base::Error::Coded(
      base::kGrpcDomain, 3, "rpc error: code = InvalidArgument desc = iops 100% too high %d");
  h_.modifier->result = driverErr;

  base::Error err = Sync();
  EXPECT_EQ(err.message(), R"(modification of volume "data" failed by modifier "disk-driver": )" +
                               driverErr.message());
  // The status code must still be readable through the wrapping, which %w provides.
  EXPECT_TRUE(err.Is(base::kGrpcDomain, 3));
  EXPECT_THAT(Events(), ElementsAre(RecordedEvent{"ns/data", "Normal", "VolumeModificationStarted",
                                                  "External modifier is modifying volume pv-1"},
                                    RecordedEvent{"ns/data", "Warning", "VolumeModificationFailed",
                                                  driverErr.message()}));
  EXPECT_TRUE(h_.client->Requests("patch").empty());
  EXPECT_TRUE(h_.CachedPV("pv-1")->Annotations().empty());
  ExpectInProgressEmpty();
}

TEST_F(SyncTest, PatchFailureAfterDriverSuccessIsRetried) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h_.AddPV(Pv("pv-1", {}));
  h_.client->FailNext(
      "patch", base::Error::Coded(base::kHttpDomain, 500, "etcd unavailable", "InternalError"), -1);

  base::Error err = Sync();
  EXPECT_EQ(err.message(), "can't patch PV pv-1 with etcd unavailable");
  // The success event stands: the volume did change.
  EXPECT_EQ(Events().back().reason, "VolumeModificationSuccessful");
  // The cached PV stays as it was, and that is what makes the next pass see the request as
  // pending.
  EXPECT_TRUE(h_.CachedPV("pv-1")->Annotations().empty());
  ExpectInProgressEmpty();

  // The retry finds the request still pending and asks the driver again.
  h_.client->FailNext("patch", base::Error(), 0);
  ASSERT_TRUE(Sync().ok());
  auto calls = h_.modifier->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].params, calls[0].params);
  EXPECT_EQ(h_.CachedPV("pv-1")->Annotations().at("disk-driver/iops"), "4000");
}

TEST_F(SyncTest, CacheUpdateFailure) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h_.AddPV(Pv("pv-1", {}));
  // The store is updated last, so the driver call and the patch have both succeeded by the time
  // this error arises.
  h_.factory->pvs.store.updateError = base::Error::New("store closed");
  EXPECT_EQ(Sync().message(), "error updating PV pv-1 in local cache: store closed");
  EXPECT_EQ(h_.client->Requests("patch").size(), 1u);
  ExpectInProgressEmpty();
}

TEST_F(SyncTest, ClaimInProgressIsNotModifiedTwice) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h_.AddPV(Pv("pv-1", {}));
  base::Error inner;
  std::string innerLog;
  // The hook runs inside Modify, while the claim is in the in-progress set, and starts a second
  // pass for the same key. This also requires that the set's mutex is not held across the driver
  // call, or the inner lookup would block.
  h_.modifier->onModify = [&](const kube::PersistentVolume&) {
    innerLog = Logged([&] { inner = Sync(); });
    return base::Error();
  };
  ASSERT_TRUE(Sync().ok());
  EXPECT_TRUE(inner.ok());
  EXPECT_THAT(innerLog, HasSubstr(R"("modification for pvc is already undergoing" pvc="ns/data")"));
  EXPECT_EQ(h_.modifier->Calls().size(), 1u);
  ExpectInProgressEmpty();
}

TEST_F(SyncTest, InProgressSetEmptiedWhenModifierThrows) {
  h_.AddPVC(Pvc("ns", "data", {{"disk-driver/iops", "4000"}}));
  h_.AddPV(Pv("pv-1", {}));
  // An exception skips the normal returns of modifyPVC, so the claim can leave the set only
  // through the scope guard during unwinding.
  h_.modifier->onModify = [](const kube::PersistentVolume&) -> base::Error {
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(Sync(), std::runtime_error);
  ExpectInProgressEmpty();
}

TEST_F(SyncTest, CachedObjectsAreNotChanged) {
  auto pvc = Pvc("ns", "data", {{"disk-driver/iops", "4000"}});
  auto pv = Pv("pv-1", {{"keep.me/owner", "a"}});
  h_.AddPVC(pvc);
  h_.AddPV(pv);
  // Applied values are written to a clone of the PV, so the objects handed to the caches must
  // serialise exactly as before, even after a successful modification.
  const std::string pvBefore = pv->ToJson(), pvcBefore = pvc->ToJson();
  ASSERT_TRUE(Sync().ok());
  EXPECT_EQ(pv->ToJson(), pvBefore);
  EXPECT_EQ(pvc->ToJson(), pvcBefore);
}

}  // namespace
}  // namespace corvane::controller
