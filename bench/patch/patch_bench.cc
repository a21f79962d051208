// Cost of the patch the controller sends after a modification: a realistic
// PersistentVolume whose applied-value annotations change.

#include <string>

#include <benchmark/benchmark.h>

#include "pkg/util/patch.h"

namespace corvane::util {
namespace {

// The line breaks inside the raw string fall between JSON tokens, where they count as plain
// whitespace, so the text still parses as one object.
const char* kOldPV = R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"annotations":{
"pv.kubernetes.io/provisioned-by":"disk-driver","volume.kubernetes.io/provisioner-deletion-secret-name":"",
"disk-driver/iops":"3000"},"creationTimestamp":"2026-01-02T03:04:05Z","finalizers":["kubernetes.io/pv-protection",
"external-provisioner.volume.kubernetes.io/finalizer"],"name":"pvc-0b5c7f5e-8a43-4b67-9d3c-2a1e8f1f0c11",
"resourceVersion":"123456","uid":"6f9d1c2a-3b4e-4f5a-8b6c-7d8e9f0a1b2c"},"spec":{"accessModes":["ReadWriteOnce"],
"capacity":{"storage":"100Gi"},"claimRef":{"apiVersion":"v1","kind":"PersistentVolumeClaim","name":"data",
"namespace":"team-a","resourceVersion":"123400","uid":"0b5c7f5e-8a43-4b67-9d3c-2a1e8f1f0c11"},"csi":{"driver":
"disk-driver","fsType":"ext4","volumeAttributes":{"storage.kubernetes.io/csiProvisionerIdentity":
"1767323045000-8081-disk-driver","type":"gp3"},"volumeHandle":"vol-0123456789abcdef0"},"nodeAffinity":{"required":
{"nodeSelectorTerms":[{"matchExpressions":[{"key":"topology.disk-driver/zone","operator":"In","values":
["eu-west-1a"]}]}]}},"persistentVolumeReclaimPolicy":"Delete","storageClassName":"fast","volumeMode":
"Filesystem"},"status":{"lastPhaseTransitionTime":"2026-01-02T03:04:06Z","phase":"Bound"}})";

void BM_AnnotationPatch(benchmark::State& state) {
  std::string oldPV = kOldPV;
  std::string newPV = oldPV;
  // The match is 25 characters long: 18 for the quoted key, 1 for the colon and 6 for the quoted
  // value. It has to be spelled exactly as in kOldPV, because replace throws when find returns
  // npos.
  newPV.replace(newPV.find(R"("disk-driver/iops":"3000")"), 25,
                R"("disk-driver/iops":"4000","disk-driver/throughput":"250")");
  // Looked up once before the loop, so the timings cover building the patch and not finding the
  // schema.
  const PatchSchema& schema = SchemaForKind("PersistentVolume");
  std::string patch;
  for (auto _ : state) {
    auto err = CreateTwoWayMergePatch(oldPV, newPV, schema, &patch);
    benchmark::DoNotOptimize(err);
  }
  // Checked after the loop to keep the comparison out of the timings. One changed and one added
  // annotation must be all that is left; the untouched annotations and the whole spec must not
  // appear.
  if (patch != R"({"metadata":{"annotations":{"disk-driver/iops":"4000","disk-driver/throughput":"250"}}})") {
    state.SkipWithError(("unexpected patch " + patch).c_str());
  }
}
BENCHMARK(BM_AnnotationPatch);

}  // namespace
}  // namespace corvane::util

BENCHMARK_MAIN();
