// corvane's PV and PVC watch caches against a real API server, measured the
// way informer-bench measures client-go's informers (same JSON line): the
// time until both caches are synced, and samples of this process before they
// start, right after sync, after an idle period and after malloc_trim. The
// client is built from a kubeconfig as corvane builds it, with its default
// client-side throttle unless --kube-api-qps says otherwise.
//
// The caches keep objects as corvane's controller has them kept: the read
// form, annotations under the prefix of --driver (the loader's driver by
// default); --form=whole keeps the whole objects. Their watches ask for
// protobuf, as corvane's do; --encoding=json keeps them in JSON.
//
//   bench_informers_caches --kubeconfig=F --expect=N [--idle-before=S]
//                          [--idle-after=S] [--kube-api-qps=Q] [--kube-api-burst=B]
//                          [--driver=D] [--form=read|whole] [--encoding=protobuf|json]
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/kubeapi/config.h"
#include "pkg/kubecache/factory.h"
#include "pkg/kubeapi/rest_client.h"

namespace corvane::kube {
namespace {

using nlohmann::json;

struct Sample {
  int64_t rss = 0;      // bytes resident
  int64_t private_ = 0;  // bytes resident and not shared
  double cpu = 0;        // user + system seconds since the start
};

Sample TakeSample() {
  Sample s;
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    int64_t kb = 0;
    fields >> key >> kb;
    if (key == "Rss:") s.rss = kb * 1024;
    if (key == "Private_Clean:" || key == "Private_Dirty:") s.private_ += kb * 1024;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  s.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return s;
}

json ToJson(const Sample& s) { return {{"rss", s.rss}, {"private", s.private_}, {"cpu", s.cpu}}; }

// The value of "--name=value" in argv, or `fallback`.
std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  }
  return fallback;
}

int Main(int argc, char** argv) {
  const std::string kubeconfig = Flag(argc, argv, "kubeconfig", "");
  const long expect = std::stol(Flag(argc, argv, "expect", "0"));
  const double idleBefore = std::stod(Flag(argc, argv, "idle-before", "2"));
  const double idleAfter = std::stod(Flag(argc, argv, "idle-after", "60"));

  RestConfig cfg;
  if (base::Error err = BuildConfig(kubeconfig, "", &cfg)) {
    fprintf(stderr, "bench_informers_caches: %s\n", err.message().c_str());
    return 1;
  }
  cfg.qps = std::stof(Flag(argc, argv, "kube-api-qps", "5"));
  cfg.burst = std::stoi(Flag(argc, argv, "kube-api-burst", "10"));
  ClientPtr client;
  if (base::Error err = NewClient(cfg, &client)) {
    fprintf(stderr, "bench_informers_caches: %s\n", err.message().c_str());
    return 1;
  }
  InformerFactoryOptions options;
  options.decode = {.readForm = Flag(argc, argv, "form", "read") != "whole",
                    .annotationPrefix = Flag(argc, argv, "driver", "disk.csi.example") + "/"};
  options.protobuf = Flag(argc, argv, "encoding", "protobuf") != "json";
  auto factory = NewInformerFactory(client, options);
  Informer& pvs = factory->PersistentVolumes();
  Informer& pvcs = factory->PersistentVolumeClaims();

  std::this_thread::sleep_for(std::chrono::duration<double>(idleBefore));
  const Sample before = TakeSample();
  const auto began = std::chrono::steady_clock::now();
  factory->Start();
  while (!pvs.HasSynced() || !pvcs.HasSynced()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double syncSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const Sample synced = TakeSample();
  const size_t nPv = pvs.GetStore().List().size(), nPvc = pvcs.GetStore().List().size();
  if (expect > 0 && (nPv != size_t(expect) || nPvc != size_t(expect))) {
    fprintf(stderr, "bench_informers_caches: caches hold %zu PVs and %zu PVCs, want %ld of each\n",
            nPv, nPvc, expect);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(idleAfter));
  const Sample idle = TakeSample();
  malloc_trim(0);
  const Sample trimmed = TakeSample();
  factory->Shutdown();

  json out = {{"objects", 2 * expect},      {"sync_seconds", syncSeconds},
              {"before", ToJson(before)},   {"synced", ToJson(synced)},
              {"idle", ToJson(idle)},       {"trimmed", ToJson(trimmed)},
              {"idle_seconds", idleAfter}};
  printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace corvane::kube

int main(int argc, char** argv) { return corvane::kube::Main(argc, argv); }
