// GetPatchData on the typed cluster objects: the patch that
// records applied values on a PersistentVolume carries exactly the new or
// changed annotations, whatever else the object holds.

#include <gtest/gtest.h>

#include "pkg/kubeobjects/objects.h"
#include "pkg/util/patch.h"

namespace corvane::util {
namespace {

constexpr const char* kPV = R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{
  "name":"pv-1","uid":"u-1","resourceVersion":"42",ANNOTATIONS
  "finalizers":["kubernetes.io/pv-protection"],
  "managedFields":[{"manager":"kube-controller-manager","operation":"Update"}]},
  "spec":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},
  "csi":{"driver":"disk-driver","volumeHandle":"vol-1","volumeAttributes":{"a":"\u00e9\n"}},
  "claimRef":{"namespace":"ns","name":"data"},"mountOptions":[],"storageClassName":""},
  "status":{"phase":"Bound"}})";

std::shared_ptr<kube::PersistentVolume> ParsePV(const std::string& annotations) {
  std::string json = kPV;
  // 11 is the length of the marker ANNOTATIONS; the two must change together.
  json.replace(json.find("ANNOTATIONS"), 11, annotations);
  std::shared_ptr<kube::PersistentVolume> pv;
  auto err = kube::PersistentVolume::FromJson(json, &pv);
  // ASSERT_TRUE needs a void function, so a parse failure is only recorded here and the caller
  // checks the pointer before using it.
  EXPECT_TRUE(err.ok()) << err.message();
  return pv;
}

TEST(GetPatchDataObjectsTest, AppliedValuesOnAVolume) {
  struct {
    const char* name;
    const char* annotations;
    std::map<std::string, std::string> params;
    // Keys that params leaves alone, such as pv.kubernetes.io/provisioned-by, must be absent, not
    // null, since null would delete them. The ü is expected as raw UTF-8, the quotes escaped.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto oldPV = ParsePV(c.annotations);
    ASSERT_TRUE(oldPV);
    // The two states must stay apart: if the clone shared its annotations with oldPV, Set would
    // change both and each patch would be {}.
    auto newPV = oldPV->Clone();
    for (const auto& [k, v] : c.params) newPV->metadata.annotations.Set(k, v);
    std::string patch;
    auto err = GetPatchData(*oldPV, *newPV, &patch);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(patch, c.want);
  }
}

}  // namespace
}  // namespace corvane::util
