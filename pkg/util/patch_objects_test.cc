// GetPatchData on the typed cluster objects: the patch that
// records applied values on a PersistentVolume carries exactly the new or
// changed annotations, whatever else the object holds, and is the same byte
// for byte whether the volume was decoded whole or in the form the caches
// keep.

#include <gtest/gtest.h>

#include "pkg/kubeobjects/objects.h"
#include "pkg/util/patch.h"

namespace corvane::util {
namespace {

// A volume as a provisioner, the PV controller and an attacher leave it,
// with labels, finalizers, managedFields and the spec and status around the
// fields that are typed.
constexpr const char* kPV = R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{
  "name":"pv-1","uid":"6f1c2a4e-0b7d-4c55-9a3e-2d8f6b1e9c07","resourceVersion":"42",
  "creationTimestamp":"2024-03-01T10:20:30Z",ANNOTATIONS
  "labels":{"topology.kubernetes.io/zone":"eu-west-1a","team":"storage","disk-driver/tier":"gold"},
  "finalizers":["kubernetes.io/pv-protection","external-attacher/disk-driver"],
  "managedFields":[{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{}}},
    "manager":"csi-provisioner","operation":"Update","time":"2024-03-01T10:20:30Z"}]},
  "spec":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},
  "claimRef":{"apiVersion":"v1","kind":"PersistentVolumeClaim","namespace":"ns","name":"data",
    "uid":"0c9d8e7f-1a2b-4c3d-8e9f-0a1b2c3d4e5f","resourceVersion":"41"},
  "csi":{"driver":"disk-driver","fsType":"ext4","volumeHandle":"vol-1",
    "volumeAttributes":{"a":"\u00e9\n","storage.kubernetes.io/csiProvisionerIdentity":"1709-8081-disk-driver"}},
  "nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchExpressions":[
    {"key":"topology.kubernetes.io/zone","operator":"In","values":["eu-west-1a"]}]}]}},
  "mountOptions":[],"persistentVolumeReclaimPolicy":"Delete","storageClassName":"fast",
  "volumeMode":"Filesystem"},
  "status":{"lastPhaseTransitionTime":"2024-03-01T10:20:31Z","phase":"Bound"}})";

// Annotations that others put on the volume, beside the driver's.
constexpr const char* kForeign =
    R"("pv.kubernetes.io/provisioned-by":"disk-driver","pv.kubernetes.io/bound-by-controller":"yes",)"
    R"("volume.kubernetes.io/provisioner-deletion-secret-name":"",)"
    R"("kubectl.kubernetes.io/last-applied-configuration":"{\"kind\":\"PersistentVolume\"}",)"
    R"("disk-driver.example/other":"x","disk-driver":"y")";

// Splices `annotations` into kPV as raw text and decodes the result with `options`. The marker
// stands between two members of metadata, so the argument must be empty or a whole "annotations"
// member with its trailing comma; without that comma the text is no longer JSON.
std::shared_ptr<kube::PersistentVolume> ParsePV(const std::string& annotations,
                                                const kube::DecodeOptions& options) {
  std::string json = kPV;
  // 11 is the length of the marker. The search is case-sensitive, so the lower-case
  // "f:annotations" in managedFields cannot match.
  json.replace(json.find("ANNOTATIONS"), 11, annotations);
  std::shared_ptr<kube::PersistentVolume> pv;
  auto err = kube::PersistentVolume::FromJson(json, options, &pv);
  // EXPECT, because gtest's ASSERT macros return without a value and so cannot stand in a function
  // that returns one. After a failed decode the caller has to check the pointer itself.
  EXPECT_TRUE(err.ok()) << err.message();
  return pv;
}

// Each case decodes one volume, sets the params on a clone of it and diffs the two, once per
// decode form. Both forms are held to the same expected string, which is how the test shows that
// the form leaves no trace in the patch.
TEST(GetPatchDataObjectsTest, AppliedValuesOnAVolume) {
  struct {
    const char* name;
    // Text for ParsePV, under its rule of a trailing comma.
    std::string annotations;
    // Set on the clone one by one, those that already have their value included.
    std::map<std::string, std::string> params;
    // Compared byte for byte: keys in byte order, no spaces, and the "ü" of the second case as
    // UTF-8 rather than as an escape.
    const char* want;
  } cases[] = {
      {"no annotations before", "", {{"disk-driver/iops", "4000"}, {"disk-driver/tp", "250"}},
       R"({"metadata":{"annotations":{"disk-driver/iops":"4000","disk-driver/tp":"250"}}})"},
      {"one changed, one unchanged, one new",
       R"("annotations":{"disk-driver/iops":"3000","disk-driver/tp":"250","pv.kubernetes.io/provisioned-by":"disk-driver"},)",
       {{"disk-driver/iops", "4000"}, {"disk-driver/tp", "250"}, {"disk-driver/type", "z\u00fcrich \"q\""}},
       R"({"metadata":{"annotations":{"disk-driver/iops":"4000","disk-driver/type":"zürich \"q\""}}})"},
      {"empty value", R"("annotations":{"disk-driver/iops":"3000"},)", {{"disk-driver/iops", ""}},
       R"({"metadata":{"annotations":{"disk-driver/iops":""}}})"},
      {"nothing changes", R"("annotations":{"disk-driver/iops":"3000"},)", {{"disk-driver/iops", "3000"}},
       R"({})"},
      {"only others' annotations before", std::string("\"annotations\":{") + kForeign + "},",
       {{"disk-driver/iops", "4000"}},
       R"({"metadata":{"annotations":{"disk-driver/iops":"4000"}}})"},
      {"others' and the driver's before",
       std::string("\"annotations\":{") + kForeign +
           R"(,"disk-driver/iops":"3000","disk-driver/tp":"250","disk-driver/iops-status":"old"},)",
       {{"disk-driver/iops", "4000"}, {"disk-driver/tp", "250"}, {"disk-driver/type", "gp3"}},
       R"({"metadata":{"annotations":{"disk-driver/iops":"4000","disk-driver/type":"gp3"}}})"},
  };
  // The prefix ends in a slash, so "disk-driver.example/other" and the bare "disk-driver" in
  // kForeign come close to it without matching.
  const kube::DecodeOptions whole, read{.readForm = true, .annotationPrefix = "disk-driver/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* options : {&whole, &read}) {
      SCOPED_TRACE(options->readForm ? "read form" : "whole form");
      auto oldPV = ParsePV(c.annotations, *options);
      // Ends the test before a null volume is dereferenced below.
      ASSERT_TRUE(oldPV);
      // The old state must stay as decoded: if the clone shared its annotations, both sides would
      // change together and the patch would come out as "{}".
      auto newPV = oldPV->Clone();
      // Only adds or overwrites, so no expected patch holds a null. In the last case iops goes
      // from 3000 to 4000 and type is new, so both are sent; tp is set to the 250 it already had
      // and iops-status is not touched, so both stay out.
      for (const auto& [k, v] : c.params) newPV->MutableAnnotations().Set(k, v);
      std::string patch;
      auto err = GetPatchData(*oldPV, *newPV, &patch);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(patch, c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::util
