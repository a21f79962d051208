// Syncing the PV and PVC watch caches from the API server simulator: time
// until both caches are synced, the same pages fetched by plain libcurl for
// comparison, and the resident memory the caches add per object. The
// simulator is loaded step by step to 10k, 50k and 100k objects of each kind.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "pkg/kubecache/factory.h"
#include "pkg/kubeapi/rest_client.h"
#include "tests/net/http2_front.h"
#include "tools/apiserver-sim/sim_process.h"

namespace corvane::kube {
namespace {

using nlohmann::json;

// Starts the simulator on the first call and returns the same one afterwards, so both benchmarks
// and all sizes work on one growing set of objects. Ownership is released, so the pointer stays
// valid until the process ends, also while static objects are being destroyed.
sim::SimProcess* Sim() {
  static sim::SimProcess* sim = [] {
    std::unique_ptr<sim::SimProcess> s;
    if (auto err = sim::SimProcess::Start({}, &s)) {
      fprintf(stderr, "cannot start the simulator: %s\n", err.message().c_str());
      exit(1);
    }
    return s.release();
  }();
  return sim;
}

// With CORVANE_BENCH_HTTP2=1 the client reaches the simulator through an
// HTTP/2 front (nghttpx), as it reaches a real API server.
std::string Kubeconfig() {
  // The variable is read once, at the first call, and only the exact value 1 selects the front.
  // CurlPages() takes its address from Sim() directly, so this setting changes the path of the
  // cache benchmark alone.
  static const std::string path = [] {
    const char* h2 = std::getenv("CORVANE_BENCH_HTTP2");
    if (h2 == nullptr || std::string(h2) != "1") return Sim()->kubeconfig_path();
    // Static so that the front outlives this lambda; the kubeconfig returned below points at its
    // address and is used long after.
    static std::unique_ptr<testnet::Http2Front> front;  // stopped at exit
    if (auto err = testnet::Http2Front::Start(*Sim(), &front)) {
      fprintf(stderr, "cannot start the HTTP/2 front: %s\n", err.message().c_str());
      exit(1);
    }
    return testnet::KubeconfigFor(*Sim(), front->url(), "http2-front");
  }();
  return path;
}

// Loads objects until `n` of each kind exist.
void LoadTo(long n) {
  // Number of objects of each kind already created. A call for the same or a smaller size returns
  // at once, which is what the second benchmark of each size relies on. Nothing is ever removed.
  static long loaded = 0;
  if (n <= loaded) return;
  // The two templates refer to each other through $i: volume pvc-$i names claim data-$i, and that
  // claim names volume pvc-$i. In these brace lists, a list made up only of pairs that start with
  // a string becomes an object and other lists become arrays, so the nesting depth matters.
  json pv = {
      {"apiVersion", "v1"},
      {"kind", "PersistentVolume"},
      {"metadata",
       {{"name", "pvc-$i"},
        {"annotations",
         {{"pv.kubernetes.io/provisioned-by", "disk.csi.example.com"},
          {"volume.kubernetes.io/provisioner-deletion-secret-name", ""},
          {"volume.kubernetes.io/provisioner-deletion-secret-namespace", ""}}},
        {"finalizers", {"kubernetes.io/pv-protection", "external-attacher/disk-csi-example-com"}}}},
      {"spec",
       {{"accessModes", {"ReadWriteOnce"}},
        {"capacity", {{"storage", "10Gi"}}},
        {"claimRef",
         {{"apiVersion", "v1"},
          {"kind", "PersistentVolumeClaim"},
          {"name", "data-$i"},
          {"namespace", "prod"}}},
        {"csi",
         {{"driver", "disk.csi.example.com"},
          {"fsType", "ext4"},
          {"volumeAttributes",
           {{"storage.kubernetes.io/csiProvisionerIdentity",
             "1709280000000-8081-disk.csi.example.com"}}},
          {"volumeHandle", "vol-0a1b2c3d$i"}}},
        {"nodeAffinity",
         {{"required",
           {{"nodeSelectorTerms",
             {{{"matchExpressions",
                {{{"key", "topology.disk.csi.example.com/zone"},
                  {"operator", "In"},
                  {"values", {"eu-west-1a"}}}}}}}}}}}},
        {"persistentVolumeReclaimPolicy", "Delete"},
        {"storageClassName", "fast-ssd"},
        {"volumeMode", "Filesystem"}}},
      {"status", {{"phase", "Bound"}}}};
  json pvc = {{"apiVersion", "v1"},
              {"kind", "PersistentVolumeClaim"},
              {"metadata",
               {{"name", "data-$i"},
                {"namespace", "prod"},
                {"annotations",
                 {{"pv.kubernetes.io/bind-completed", "yes"},
                  {"pv.kubernetes.io/bound-by-controller", "yes"},
                  {"volume.beta.kubernetes.io/storage-provisioner", "disk.csi.example.com"},
                  {"volume.kubernetes.io/storage-provisioner", "disk.csi.example.com"}}},
                {"finalizers", {"kubernetes.io/pvc-protection"}}}},
              {"spec",
               {{"accessModes", {"ReadWriteOnce"}},
                {"resources", {{"requests", {{"storage", "10Gi"}}}}},
                {"storageClassName", "fast-ssd"},
                {"volumeMode", "Filesystem"},
                {"volumeName", "pvc-$i"}}},
              {"status",
               {{"phase", "Bound"},
                {"accessModes", {"ReadWriteOnce"}},
                {"capacity", {{"storage", "10Gi"}}}}}};
  // The namespace is empty for volumes because they are cluster-scoped; claims go to prod, the
  // namespace in their template.
  for (const auto& [resource, ns, tmpl] : {std::tuple{"persistentvolumes", "", pv},
                                           std::tuple{"persistentvolumeclaims", "prod", pvc}}) {
    // Only the difference is requested. Going from 10000 to 50000 sends count 40000 and start
    // 10000, so the new indexes follow the existing ones.
    json spec = {{"group", ""},         {"resource", resource}, {"namespace", ns},
                 {"count", n - loaded}, {"start", loaded},      {"template", tmpl}};
    auto res = Sim()->Request("POST", "/sim/bulk", spec.dump());
    // Stops the whole program on a transport error or a status of 300 and above, since later sizes
    // build on this one and would be measured against the wrong number of objects.
    if (res.error || res.code >= 300) {
      fprintf(stderr, "bulk load failed: %ld %s %s\n", res.code, res.error.message().c_str(),
              res.body.c_str());
      exit(1);
    }
  }
  // Set only after both kinds are loaded, because the one counter stands for volumes and claims
  // alike.
  loaded = n;
}

// The first two fields of statm are the total and the resident size, counted in pages. With
// 4096-byte pages, 2560 resident pages give 10,485,760 bytes. If the file cannot be read, the
// result is 0.
int64_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, rss = 0;
  in >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// The private part of the resident memory (RssAnon): the heap, not the pages
// of the program and its libraries.
int64_t PrivateBytes() {
  // Reads the first word of each line and skips the rest until the key matches, colon included.
  // The kernel gives the value in kB, so 2048 becomes 2,097,152 bytes; 0 means the field was not
  // found.
  std::ifstream in("/proc/self/status");
  std::string key;
  int64_t kb = 0;
  while (in >> key) {
    if (key == "RssAnon:" && in >> kb) return kb * 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

size_t Discard(char*, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append("");  // keeps nothing: as fast as curl can read
  return size * n;
}
// libcurl hands over a response in pieces, so each is appended. It must return the full byte
// count: any other number makes libcurl abort the transfer.
size_t Keep(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// Fetches every page of a collection with plain libcurl on one connection.
void CurlPages(CURL* h, const std::string& path) {
  // Token of the next page. It is empty for the first request and again after the last page, which
  // ends the loop. At 500 objects a page, 10000 objects take 20 requests.
  std::string cont;
  for (;;) {
    std::string url = Sim()->url() + path + "?limit=500";
    if (!cont.empty()) {
      // The token is opaque and may hold characters with a meaning in a URL, so it is escaped.
      // libcurl allocates the escaped text, which is why curl_free() releases it.
      char* e = curl_easy_escape(h, cont.c_str(), int(cont.size()));
      url += std::string("&continue=") + e;
      curl_free(e);
    }
    // A new string for each page, so the write target has to be set again on every turn, while the
    // reused handle can keep its connection open.
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK) {
      fprintf(stderr, "curl failed\n");
      exit(1);
    }
    // The continue token sits in the list's metadata, before the items.
    cont.clear();
    size_t at = body.find("\"continue\":\"");
    size_t items = body.find("\"items\":");
    // Only a match before the items counts, so an object that happens to contain the same text
    // cannot be taken for the list's token.
    if (at != std::string::npos && at < items) {
      // Steps over the 12 characters of the search text to the token itself. With a match at 30
      // and the token abc, it starts at 42, its closing quote is at 45, and 3 characters are
      // taken.
      at += 12;
      cont = body.substr(at, body.find('"', at) - at);
    }
    if (cont.empty()) return;
  }
}

// Baseline for BM_SyncCaches: both collections are fetched at the same time and searched for the
// token, but no objects are decoded. The reported time is wall time until the slower of the two is
// finished.
void BM_CurlPages(benchmark::State& state) {
  LoadTo(state.range(0));
  CURL* h = curl_easy_init();
  std::string auth = "Authorization: Bearer " + Sim()->token();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  // CURL_BLOB_COPY makes libcurl keep its own copy of the certificate, so this struct and its
  // bytes are not needed after the option is set.
  curl_blob ca{const_cast<char*>(Sim()->ca_pem().data()), Sim()->ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  // libcurl keeps the pointer and does not copy the list, so the headers may be freed only after
  // the last transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::thread pvs([&] {
      CURL* h2 = curl_easy_duphandle(h);
      CurlPages(h2, "/api/v1/persistentvolumes");
      curl_easy_cleanup(h2);
    });
    CurlPages(h, "/api/v1/persistentvolumeclaims");
    pvs.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  (void)&Discard;
}

// Measures a full start of both caches with a new factory in each pass: wall time until both
// report synced, then the memory growth per object.
void BM_SyncCaches(benchmark::State& state) {
  const long n = state.range(0);
  LoadTo(n);
  RestConfig cfg;
  if (auto err = BuildConfig(Kubeconfig(), "", &cfg))
    state.SkipWithError(err.message().c_str());
  cfg.qps = -1;  // measure the transfer, not the client's own throttle
  ClientPtr client;
  if (auto err = NewClient(cfg, &client)) state.SkipWithError(err.message().c_str());
  double rssPerObject = 0, privatePerObject = 0;
  for (auto _ : state) {
    // Returns free heap pages to the system before the first reading. Otherwise the caches could
    // fill memory left over from earlier work that already counts as resident, and the growth
    // would come out too small.
    malloc_trim(0);
    int64_t before = RssBytes();
    int64_t privateBefore = PrivateBytes();
    auto start = std::chrono::steady_clock::now();
    auto factory = NewInformerFactory(client, {});
    Informer& pvs = factory->PersistentVolumes();
    Informer& pvcs = factory->PersistentVolumeClaims();
    factory->Start();
    while (!pvs.HasSynced() || !pvcs.HasSynced())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken before the trim and the memory readings so that they do not count. The polling above
    // adds about a millisecond at most beyond the sleep's own delay.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Gives back what the transfer and decoding used and freed, so the readings come closer to
    // what the caches really hold.
    malloc_trim(0);
    // Divided by 2n because there are n volumes and n claims: growth of 30,000,000 bytes at n =
    // 10000 is 1500 bytes per object.
    rssPerObject = double(RssBytes() - before) / double(2 * n);
    privatePerObject = double(PrivateBytes() - privateBefore) / double(2 * n);
    // Checked after the memory readings, so anything List() allocates stays out of them. The sizes
    // must match n exactly, so objects beyond the requested size fail the run just as missing ones
    // do.
    if (pvs.GetStore().List().size() != size_t(n) || pvcs.GetStore().List().size() != size_t(n))
      state.SkipWithError("caches incomplete");
    factory->Shutdown();
  }
  state.counters["rss_bytes_per_object"] = rssPerObject;
  state.counters["private_bytes_per_object"] = privatePerObject;
  state.counters["objects"] = double(2 * n);
}

// The simulator only grows, so each size runs both benchmarks before the next.
#define SIZE_STEP(n)                                                                              \
  BENCHMARK(BM_CurlPages)->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_SyncCaches)->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
// Keep the sizes ascending. After 50000, a step of 10000 would load nothing, the caches would
// still receive 50000 objects of each kind, and the size check in BM_SyncCaches would report an
// error.
SIZE_STEP(10000);
SIZE_STEP(50000);
SIZE_STEP(100000);

}  // namespace
}  // namespace corvane::kube

BENCHMARK_MAIN();
