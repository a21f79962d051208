// `kubectl corvane status -A` on a large cluster: the API server simulator
// holds N bound claims with a modification request each, their PVs (half of
// them recording the requested value) and one modification event per claim;
// the plugin is run several times, directly and through kubectl, and the
// wall-clock time and the plugin's peak resident memory are printed.
//
//   build/bench/plugin/bench_plugin [N=10000] [RUNS=5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/apiserver-sim/sim_process.h"

// Spawn hands this environment to each child, which is how the KUBECONFIG and PATH set in main
// reach the plugin and kubectl.
extern char** environ;

namespace {

using nlohmann::json;

// Has the simulator create `count` objects from one template in a single request, numbered from
// `start`. A failure ends the program, since timings over a half-filled cluster would mean
// nothing.
void Bulk(const corvane::sim::SimProcess& sim, const std::string& resource, const std::string& ns,
          long count, long start, const json& tmpl) {
  json spec = {{"group", ""},    {"resource", resource}, {"namespace", ns},
               {"count", count}, {"start", start},       {"template", tmpl}};
  auto res = sim.Request("POST", "/sim/bulk", spec.dump());
  // `error` covers a request that got no usable answer; the code check covers an answer that
  // refuses the load.
  if (res.error || res.code >= 300) {
    fprintf(stderr, "bulk load of %s failed: %ld %s\n", resource.c_str(), res.code,
            res.body.c_str());
    exit(1);
  }
}

// Builds one template per kind and ties the objects together through `$i`: volume pvc-$i names
// claim data-$i in its claimRef, the claim names the volume back, and the event points at the
// claim. All PVs record 4000, so the value a claim asks for decides whether its request looks
// finished.
void Load(const corvane::sim::SimProcess& sim, long n) {
  json pv = {{"apiVersion", "v1"},
             {"kind", "PersistentVolume"},
             {"metadata",
              {{"name", "pvc-$i"},
               {"annotations",
                {{"pv.kubernetes.io/provisioned-by", "disk.csi.example.com"},
                 {"disk.csi.example.com/iops", "4000"}}},
               {"finalizers", {"kubernetes.io/pv-protection"}}}},
             {"spec",
              {{"accessModes", {"ReadWriteOnce"}},
               {"capacity", {{"storage", "10Gi"}}},
               {"claimRef",
                {{"kind", "PersistentVolumeClaim"}, {"name", "data-$i"}, {"namespace", "prod"}}},
               {"csi",
                {{"driver", "disk.csi.example.com"},
                 {"fsType", "ext4"},
                 {"volumeHandle", "vol-0a1b2c3d$i"}}},
               {"persistentVolumeReclaimPolicy", "Delete"},
               {"storageClassName", "fast-ssd"},
               {"volumeMode", "Filesystem"}}},
             {"status", {{"phase", "Bound"}}}};
  // This first version asks for 4000, the value the PVs already record. The same template is
  // changed and reused below for the other half.
  json pvc = {{"apiVersion", "v1"},
              {"kind", "PersistentVolumeClaim"},
              {"metadata",
               {{"name", "data-$i"},
                {"namespace", "prod"},
                {"annotations",
                 {{"pv.kubernetes.io/bind-completed", "yes"},
                  {"volume.kubernetes.io/storage-provisioner", "disk.csi.example.com"},
                  {"disk.csi.example.com/iops", "4000"}}},
                {"finalizers", {"kubernetes.io/pvc-protection"}}}},
              {"spec",
               {{"accessModes", {"ReadWriteOnce"}},
                {"resources", {{"requests", {{"storage", "10Gi"}}}}},
                {"storageClassName", "fast-ssd"},
                {"volumeName", "pvc-$i"}}},
              {"status", {{"phase", "Bound"}, {"capacity", {{"storage", "10Gi"}}}}}};
  json event = {{"apiVersion", "v1"},
                {"kind", "Event"},
                {"metadata", {{"name", "data-$i.1880a1b2c3d4e5f6"}, {"namespace", "prod"}}},
                {"involvedObject",
                 {{"kind", "PersistentVolumeClaim"},
                  {"namespace", "prod"},
                  {"name", "data-$i"},
                  {"apiVersion", "v1"}}},
                {"reason", "VolumeModificationSuccessful"},
                {"message", "External modifier has successfully modified volume pvc-$i"},
                {"type", "Normal"},
                {"source", {{"component", "corvane-disk.csi.example.com"}}},
                {"firstTimestamp", "2026-12-16T08:00:00Z"},
                {"lastTimestamp", "2026-12-16T08:00:00Z"},
                {"count", 1}};
  // PersistentVolumes are cluster-scoped, hence the empty namespace.
  Bulk(sim, "persistentvolumes", "", n, 0, pv);
  Bulk(sim, "persistentvolumeclaims", "prod", n / 2, 0, pvc);
  // The other half asks for a value its PV does not record yet.
  pvc["metadata"]["annotations"]["disk.csi.example.com/iops"] = "6000";
  // Taking n - n / 2 keeps the total right for odd n. With n = 5 the first load makes claims 0 and
  // 1, and this one makes 3 claims starting at 2, so the numbers run from 0 to 4 without a gap or
  // overlap.
  Bulk(sim, "persistentvolumeclaims", "prod", n - n / 2, n / 2, pvc);
  Bulk(sim, "events", "prod", n, 0, event);
}

struct Run {
  double seconds;
  double cpuSeconds;  // user + system time of the child
  long maxRssKb;      // of the children waited for (the plugin, and kubectl)
  int status;
};

// Runs one command to its end and measures it from just before the spawn until it has been reaped,
// so process start-up is part of the time.
Run Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the call. The cast is needed only because the
  // spawn interface takes char* and not const char*.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded, so terminal speed does not affect the timings while error
  // messages still show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // The `p` form searches PATH for a bare name such as kubectl. It returns an error number rather
  // than -1, so any nonzero result is a failure.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    fprintf(stderr, "cannot run %s\n", args[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // wait4 is used instead of waitpid because it also reports the resources of this one child,
  // rather than a total over all earlier runs.
  wait4(pid, &status, 0, &usage);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Seconds and microseconds are summed apart and then joined: 1.2 s user and 0.3 s system give 1
  // + 500000 / 1e6 = 1.5.
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A child ended by a signal has no exit status; -1 makes Measure treat it as a failure too.
  return {secs, cpu, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Repeats the command and prints one summary line. A single failed run stops the whole benchmark,
// so the figures come from successful runs alone.
void Measure(const char* what, const std::vector<std::string>& argv, int runs) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(Spawn(argv));
    if (all.back().status != 0) {
      fprintf(stderr, "%s failed with status %d\n", what, all.back().status);
      exit(1);
    }
  }
  // Sorting by wall time puts the minimum first, the maximum last and the median in the middle.
  std::sort(all.begin(), all.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  long rss = 0;
  double cpu = 0;
  for (const auto& r : all) {
    rss = std::max(rss, r.maxRssKb);
    cpu += r.cpuSeconds;
  }
  // With 5 runs the median is element 2; with an even number it is the upper of the two middle
  // runs. CPU time is a mean over the runs, while memory is the highest peak, turned from KiB into
  // MiB.
  printf(
      "%-44s median %.2f s (min %.2f, max %.2f over %d runs), CPU %.2f s a run, peak RSS %ld MiB\n",
      what, all[all.size() / 2].seconds, all.front().seconds, all.back().seconds, runs, cpu / runs,
      rss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::unique_ptr<corvane::sim::SimProcess> sim;
  if (auto err = corvane::sim::SimProcess::Start(&sim)) {
    fprintf(stderr, "cannot start the simulator: %s\n", err.message().c_str());
    return 1;
  }
  Load(*sim, n);
  // Must come before the first Measure, because children get the environment as it is when they
  // are spawned.
  setenv("KUBECONFIG", sim->kubeconfig_path().c_str(), 1);
  // kubectl finds the plugin on the PATH.
  const std::string bin = std::filesystem::path(PLUGIN_PATH).parent_path().string();
  // The plugin's folder goes in front of the old PATH, so this build is found before another one
  // installed elsewhere.
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

  printf("%ld claims with a request each, %ld PVs, %ld events (simulator, pages of 500)\n", n, n,
         n);
  // The same query is run directly and later through kubectl, so the difference between the two
  // lines shows what going through kubectl adds.
  Measure("kubectl-corvane status -A", {PLUGIN_PATH, "status", "-A"}, runs);
  Measure("kubectl-corvane status -A -o json", {PLUGIN_PATH, "status", "-A", "-o", "json"}, runs);
  Measure("kubectl corvane status -A (through kubectl)", {"kubectl", "corvane", "status", "-A"},
          runs);
  // For comparison: kubectl listing the claims alone, in pages of the same size.
  Measure("kubectl get pvc -A --chunk-size=500",
          {"kubectl", "get", "pvc", "-A", "--chunk-size=500"}, runs);
  return 0;
}
