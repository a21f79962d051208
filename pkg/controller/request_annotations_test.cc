/*
 * Checks the annotation rules as pure functions, with tables of inputs and expected answers for
 * one driver name. The first test covers which keys are requests, the second whether a request is
 * still open against the PV, and the third which claim updates pass the filter. The tables pin the
 * edges: byte-wise comparison, empty against missing values, and the version check that comes
 * before everything else.
 */
#include <gtest/gtest.h>

#include "pkg/controller/request_annotations.h"
#include "tests/harness/controller_harness.h"

namespace corvane::controller {
namespace {


// The prefix is "disk-driver/" with its slash, 12 characters, so "disk-driver" alone is too short
// and "disk-driver2/iops" differs at the twelfth. The suffix needs its hyphen at the very end:
// "disk-driver/status" is a request, and so is a key with a blank after "-status".
TEST(AnnotationTest, RequestKeysAndAttributes) {
  const RequestAnnotations rules("disk-driver");
  // A key of over a million characters shows that no length limit applies.
  const std::string huge(1 << 20, 'x');
  struct {
    std::string key;
    bool request;
    std::string attribute;  // checked only for requests
  } cases[] = {
      {"disk-driver/iops", true, "iops"},
      {"disk-driver/volume-type", true, "volume-type"},
      {"disk-driver/status", true, "status"},
      {"disk-driver/iops-status", false, ""},
      {"disk-driver/-status", false, ""},
      {"disk-driver/iops-Status", true, "iops-Status"},
      {"disk-driver/iops-status ", true, "iops-status "},
      {"disk-driver/", true, ""},
      {"disk-driver/a/b", true, "a/b"},
      {"disk-driver/débit", true, "débit"},
      {"disk-driver/" + huge, true, huge},
      {"other-driver/iops", false, ""},
      {"disk-driver2/iops", false, ""},
      {"Disk-Driver/iops", false, ""},
      {"disk-driveriops", false, ""},
      {"disk-driver", false, ""},
      {"", false, ""},
      {"x/disk-driver/iops", false, ""},
  };
  for (const auto& c : cases) {
    // Shortens the trace to 64 characters so that a failure on the huge key stays readable.
    SCOPED_TRACE(c.key.size() > 64 ? c.key.substr(0, 64) + "..." : c.key);
    EXPECT_EQ(rules.isValidAnnotation(c.key), c.request);
    if (c.request) {
      EXPECT_EQ(rules.attributeFromValidAnnotation(c.key), c.attribute);
    }
  }
  // A key without the prefix comes back unchanged.
  EXPECT_EQ(rules.attributeFromValidAnnotation("other-driver/iops"), "other-driver/iops");
}

// An empty request is open only if the PV holds a non-empty value: against a PV without the key
// both sides read as "", against "1" they differ. Values are not parsed as numbers, so "0100" and
// "100" count as different.
TEST(AnnotationTest, AnnotationsUpdated) {
  const RequestAnnotations rules("disk-driver");
  struct {
    const char* name;
    kube::Annotations pvc, pv;
    bool pending;
  } cases[] = {
      {"no PVC annotations", {}, {{"disk-driver/iops", "1"}}, false},
      {"PV without annotations", {{"disk-driver/iops", "4000"}}, {}, true},
      {"value already applied",
       {{"disk-driver/iops", "4000"}},
       {{"disk-driver/iops", "4000"}},
       false},
      {"value differs", {{"disk-driver/iops", "4000"}}, {{"disk-driver/iops", "3000"}}, true},
      {"one of two pending",
       {{"disk-driver/iops", "4000"}, {"disk-driver/type", "gp3"}},
       {{"disk-driver/iops", "4000"}, {"disk-driver/type", "gp2"}},
       true},
      {"empty request, PV lacks key", {{"disk-driver/iops", ""}}, {}, false},
      {"empty request, PV has value",
       {{"disk-driver/iops", ""}},
       {{"disk-driver/iops", "1"}},
       true},
      {"leading zero differs", {{"disk-driver/iops", "0100"}}, {{"disk-driver/iops", "100"}}, true},
      {"case differs", {{"disk-driver/type", "GP3"}}, {{"disk-driver/type", "gp3"}}, true},
      {"blank differs", {{"disk-driver/type", "gp3 "}}, {{"disk-driver/type", "gp3"}}, true},
      {"status key ignored", {{"disk-driver/iops-status", "x"}}, {}, false},
      {"other driver ignored", {{"other-driver/iops", "1"}}, {}, false},
      {"PV-only keys not looked at",
       {{"disk-driver/iops", "1"}},
       {{"disk-driver/iops", "1"}, {"disk-driver/x", "y"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules.annotationsUpdated(c.pvc, c.pv), c.pending);
  }
}

// Each case turns on one step of the filter. Equal versions end it at once, even if a request or
// the phase differs. After that a changed request value is enough, and a move to "Bound" counts
// only if the new claim has a request, so "Bound" to "Lost" does not pass.
TEST(AnnotationTest, NeedsProcessing) {
  const RequestAnnotations rules("disk-driver");
  // The three parts of a claim that the filter reads; everything else is the same on both sides.
  struct State {
    std::string rv;
    std::string phase;
    kube::StringMap annotations;
  };
  struct {
    const char* name;
    State oldState, newState;
    bool process;
  } cases[] = {
      {"request added", {"1", "Bound", {}}, {"2", "Bound", {{"disk-driver/iops", "1"}}}, true},
      {"request changed",
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       {"2", "Bound", {{"disk-driver/iops", "2"}}},
       true},
      {"request emptied",
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       {"2", "Bound", {{"disk-driver/iops", ""}}},
       true},
      {"same version hides change",
       {"1", "Bound", {}},
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       false},
      {"same version hides binding",
       {"1", "Pending", {{"disk-driver/iops", "1"}}},
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       false},
      {"became bound with request",
       {"1", "Pending", {{"disk-driver/iops", "1"}}},
       {"2", "Bound", {{"disk-driver/iops", "1"}}},
       true},
      {"became bound without request",
       {"1", "Pending", {{"other/x", "1"}}},
       {"2", "Bound", {{"other/x", "1"}}},
       false},
      {"bound to lost",
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       {"2", "Lost", {{"disk-driver/iops", "1"}}},
       false},
      {"bound stays bound",
       {"1", "Bound", {{"disk-driver/iops", "1"}}},
       {"2", "Bound", {{"disk-driver/iops", "1"}}},
       false},
      {"request removed", {"1", "Bound", {{"disk-driver/iops", "1"}}}, {"2", "Bound", {}}, false},
      {"status key changed",
       {"1", "Bound", {{"disk-driver/iops-status", "a"}}},
       {"2", "Bound", {{"disk-driver/iops-status", "b"}}},
       false},
      {"other annotation changed",
       {"1", "Bound", {{"disk-driver/iops", "1"}, {"team", "a"}}},
       {"2", "Bound", {{"disk-driver/iops", "1"}, {"team", "b"}}},
       false},
      {"no annotations", {"1", "Pending", {}}, {"2", "Bound", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto oldPVC = fakes::Pvc("ns", "data", c.oldState.annotations, "pv-1", c.oldState.phase);
    auto newPVC = fakes::Pvc("ns", "data", c.newState.annotations, "pv-1", c.newState.phase);
    // The versions come from the table because two equal ones would make the filter answer false
    // before it looked at annotations or phase.
    oldPVC->SetResourceVersion(c.oldState.rv);
    newPVC->SetResourceVersion(c.newState.rv);
    EXPECT_EQ(rules.needsProcessing(*oldPVC, *newPVC), c.process);
  }
}

}  // namespace
}  // namespace corvane::controller
