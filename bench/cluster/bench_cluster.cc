// Memory and decode speed of cached cluster objects: bytes held per typical
// PersistentVolume and PersistentVolumeClaim (as the server sends them, with
// and without managedFields), alone and with their entry in a cache map, and
// the time to decode one.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pkg/kubecache/object_set.h"
#include "pkg/kubeobjects/objects.h"

// Every heap byte the process holds, counted by the allocator's real sizes.
static std::atomic<int64_t> gHeld{0};

// Replaces the global allocator, so C++ allocations made through it anywhere in the process are
// counted, the libraries' included, while direct malloc() calls are not. The count uses
// malloc_usable_size(), so it includes the rounding malloc adds to a request.
void* operator new(size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so a request
  // for zero bytes becomes one byte.
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  gHeld += int64_t(malloc_usable_size(p));
  return p;
}
// Null returns early because deleting a null pointer is allowed and has nothing to subtract.
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free(); afterwards the block no longer belongs to the program.
  // It is the same measure operator new added, so a block that is allocated and freed leaves gHeld
  // where it was.
  gHeld -= int64_t(malloc_usable_size(p));
  free(p);
}
// The compiler may pick this sized form. Forwarding it keeps the subtraction in one place; the
// size passed in is ignored, since it is the requested size and not what was counted.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace corvane::kube {
namespace {

// Builds a repeatable id in the 8-4-4-4-12 layout from an index and a salt, so equal arguments
// give equal ids. Uuid(1, 1) is 9e3779b1-0001-4001-8001-000000001eef. The unsigned product wraps
// at 32 bits, and because the multiplier is odd, different indexes still get different first
// groups.
std::string Uuid(int i, int salt) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", unsigned(i * 2654435761u),
           unsigned(salt), unsigned(i & 0xfff), unsigned(salt & 0xfff), unsigned(i) * 7919u);
  return buf;
}

// A fragment, not a whole JSON value: it ends in a comma because Pv() splices it in front of the
// "name" field. Replacing it with an empty string leaves the metadata valid.
const char* kPvManaged =
    R"("managedFields":[{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{".":{},"f:pv.kubernetes.io/provisioned-by":{},"f:volume.kubernetes.io/provisioner-deletion-secret-name":{},"f:volume.kubernetes.io/provisioner-deletion-secret-namespace":{}}},"f:spec":{"f:accessModes":{},"f:capacity":{".":{},"f:storage":{}},"f:claimRef":{".":{},"f:apiVersion":{},"f:kind":{},"f:name":{},"f:namespace":{},"f:resourceVersion":{},"f:uid":{}},"f:csi":{".":{},"f:driver":{},"f:fsType":{},"f:volumeAttributes":{".":{},"f:storage.kubernetes.io/csiProvisionerIdentity":{}},"f:volumeHandle":{}},"f:nodeAffinity":{".":{},"f:required":{}},"f:persistentVolumeReclaimPolicy":{},"f:storageClassName":{},"f:volumeMode":{}}},"manager":"csi-provisioner","operation":"Update","time":"2024-03-01T10:20:30Z"},{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:status":{"f:phase":{}}},"manager":"kube-controller-manager","operation":"Update","subresource":"status","time":"2024-03-01T10:20:31Z"},{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:finalizers":{"v:\"external-attacher/disk-csi-example-com\"":{}}}},"manager":"csi-attacher","operation":"Update","time":"2024-03-01T10:21:02Z"}],)";

// Makes the PersistentVolume that pairs with Pvc(i). The id from salt 1 is the claim's uid and
// also part of the volume's name, and Pvc() derives both the same way; salt 2 gives the volume its
// own uid.
std::string Pv(int i, bool managed) {
  std::string claimUid = Uuid(i, 1);
  // snprintf cuts its output to fit this buffer, so the template, the managedFields fragment and
  // the filled-in values must stay below 4096 bytes together, or the result is broken JSON.
  char buf[4096];
  snprintf(
      buf, sizeof buf,
      R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"annotations":{"pv.kubernetes.io/provisioned-by":"disk.csi.example.com","volume.kubernetes.io/provisioner-deletion-secret-name":"","volume.kubernetes.io/provisioner-deletion-secret-namespace":""},"creationTimestamp":"2024-03-01T10:20:30Z","finalizers":["kubernetes.io/pv-protection","external-attacher/disk-csi-example-com"],%s"name":"pvc-%s","resourceVersion":"%d","uid":"%s"},"spec":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},"claimRef":{"apiVersion":"v1","kind":"PersistentVolumeClaim","name":"data-db-%d","namespace":"prod","resourceVersion":"%d","uid":"%s"},"csi":{"driver":"disk.csi.example.com","fsType":"ext4","volumeAttributes":{"storage.kubernetes.io/csiProvisionerIdentity":"1709280000000-8081-disk.csi.example.com"},"volumeHandle":"vol-%08x%09x"},"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchExpressions":[{"key":"topology.disk.csi.example.com/zone","operator":"In","values":["eu-west-1a"]}]}]}},"persistentVolumeReclaimPolicy":"Delete","storageClassName":"fast-ssd","volumeMode":"Filesystem"},"status":{"lastPhaseTransitionTime":"2024-03-01T10:20:31Z","phase":"Bound"}})",
      managed ? kPvManaged : "", claimUid.c_str(), 100000 + i, Uuid(i, 2).c_str(), i, 90000 + i,
      claimUid.c_str(), unsigned(i * 31), unsigned(i));
  return buf;
}

// Spliced in by Pvc() in front of "name", with the same trailing comma as the volume's fragment.
const char* kPvcManaged =
    R"("managedFields":[{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:annotations":{"f:pv.kubernetes.io/bind-completed":{},"f:pv.kubernetes.io/bound-by-controller":{},"f:volume.beta.kubernetes.io/storage-provisioner":{},"f:volume.kubernetes.io/storage-provisioner":{}}},"f:spec":{"f:volumeName":{}}},"manager":"kube-controller-manager","operation":"Update","time":"2024-03-01T10:20:29Z"},{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:status":{"f:accessModes":{},"f:capacity":{".":{},"f:storage":{}},"f:phase":{}}},"manager":"kube-controller-manager","operation":"Update","subresource":"status","time":"2024-03-01T10:20:31Z"},{"apiVersion":"v1","fieldsType":"FieldsV1","fieldsV1":{"f:spec":{"f:accessModes":{},"f:resources":{"f:requests":{".":{},"f:storage":{}}},"f:storageClassName":{},"f:volumeMode":{}}},"manager":"kubectl-create","operation":"Update","time":"2024-03-01T10:20:28Z"}],)";

// Makes the claim that Pv(i) refers to: the name data-db-i matches the volume's claimRef, and
// volumeName repeats the volume's name. A change to the naming here needs the same change in Pv().
std::string Pvc(int i, bool managed) {
  char buf[4096];
  snprintf(
      buf, sizeof buf,
      R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"annotations":{"pv.kubernetes.io/bind-completed":"yes","pv.kubernetes.io/bound-by-controller":"yes","volume.beta.kubernetes.io/storage-provisioner":"disk.csi.example.com","volume.kubernetes.io/storage-provisioner":"disk.csi.example.com"},"creationTimestamp":"2024-03-01T10:20:28Z","finalizers":["kubernetes.io/pvc-protection"],%s"name":"data-db-%d","namespace":"prod","resourceVersion":"%d","uid":"%s"},"spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"10Gi"}},"storageClassName":"fast-ssd","volumeMode":"Filesystem","volumeName":"pvc-%s"},"status":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},"phase":"Bound"}})",
      managed ? kPvcManaged : "", i, 100000 + i, Uuid(i, 1).c_str(), Uuid(i, 1).c_str());
  return buf;
}

// The form the watch caches keep objects in: range(1) 1 is the read form
// (annotations under the driver's prefix), 0 the whole form.
DecodeOptions Form(const benchmark::State& state) {
  return {.readForm = state.range(1) != 0, .annotationPrefix = "disk.csi.example.com/"};
}

// Measures held memory as differences of gHeld around two steps: decoding all inputs, then putting
// the objects in a set. The JSON texts are built beforehand, so their own bytes fall outside both
// differences.
template <typename T>
void Held(benchmark::State& state, std::string (*make)(int, bool)) {
  const bool managed = state.range(0) != 0;
  const DecodeOptions form = Form(state);
  const int kCount = 20000;
  std::vector<std::string> inputs;
  inputs.reserve(kCount);
  for (int i = 0; i < kCount; ++i) inputs.push_back(make(i, managed));
  double bytesObj = 0, bytesCached = 0, inputBytes = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<const Object>> objs;
    // The array of pointers is allocated before the first reading, so neither it nor any regrowth
    // is charged to the objects.
    objs.reserve(kCount);
    int64_t before = gHeld.load();
    for (const auto& in : inputs) {
      std::shared_ptr<T> obj;
      if (T::FromJson(in, form, &obj)) state.SkipWithError("decode failed");
      objs.push_back(std::move(obj));
    }
    int64_t afterObjects = gHeld.load();
    // As the watch cache holds them: a hash set of shared objects found by
    // the key each object carries.
    ObjectSet cache;
    // This reservation comes after the reading for the objects, so what it allocates counts as
    // cache cost. The objects themselves are shared with objs, not decoded again.
    cache.reserve(kCount);
    for (auto& o : objs) cache.insert(o);
    int64_t afterCache = gHeld.load();
    bytesObj = double(afterObjects - before) / kCount;
    // Measured from the same start as bytesObj, so it holds the object plus its share of the set.
    // If decoding adds 30,000,000 bytes and the set 1,200,000, the results are 1500 and 1560 bytes
    // per object.
    bytesCached = double(afterCache - before) / kCount;
  }
  for (const auto& in : inputs) inputBytes += double(in.size());
  state.counters["bytes_per_object"] = bytesObj;
  state.counters["bytes_per_cached_object"] = bytesCached;
  state.counters["json_bytes"] = inputBytes / kCount;
}

void BM_PvHeld(benchmark::State& s) { Held<PersistentVolume>(s, &Pv); }
void BM_PvcHeld(benchmark::State& s) { Held<PersistentVolumeClaim>(s, &Pvc); }
// Runs the four combinations of the two arguments. One iteration is enough because a single pass
// already averages over 20000 objects.
BENCHMARK(BM_PvHeld)
    ->ArgNames({"managedFields", "readForm"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PvcHeld)
    ->ArgNames({"managedFields", "readForm"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Times decoding of one fixed input, number 42, again and again. The object is declared inside the
// loop, so freeing it is part of the time, as is the counting in the replaced operator new and
// delete.
template <typename T>
void Decode(benchmark::State& state, std::string (*make)(int, bool)) {
  std::string in = make(42, state.range(0) != 0);
  const DecodeOptions form = Form(state);
  for (auto _ : state) {
    std::shared_ptr<T> obj;
    T::FromJson(in, form, &obj);
    benchmark::DoNotOptimize(obj);
  }
  // Throughput is also given in bytes because the input length depends on the managedFields
  // argument: 1000 passes over a 3000-byte text count as 3,000,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetItemsProcessed(state.iterations());
}
void BM_PvDecode(benchmark::State& s) { Decode<PersistentVolume>(s, &Pv); }
void BM_PvcDecode(benchmark::State& s) { Decode<PersistentVolumeClaim>(s, &Pvc); }
BENCHMARK(BM_PvDecode)->ArgNames({"managedFields", "readForm"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_PvcDecode)->ArgNames({"managedFields", "readForm"})->ArgsProduct({{0, 1}, {0, 1}});

// Times only the encoding: the volume is decoded once before the loop, without managedFields. Each
// resulting value is handed to DoNotOptimize so the compiler cannot drop the call.
void BM_PvToJson(benchmark::State& state) {
  std::shared_ptr<PersistentVolume> pv;
  PersistentVolume::FromJson(Pv(42, false), &pv);
  for (auto _ : state) benchmark::DoNotOptimize(pv->ToJson());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PvToJson);

}  // namespace
}  // namespace corvane::kube

BENCHMARK_MAIN();
