// The controller at work against the API server simulator and a sample
// driver that answers at once: 10k annotated claims appear in the cluster
// (bulk-created while the controller runs, so each arrives as a watch event)
// and 10 workers modify their volumes. Reports modifications completed per
// second (driver call, PV patch, cache refresh) and the time from the watch
// event of a claim to the driver call for it (median and p99). A second run
// creates 500 claims one by one, to see that latency without a backlog.
//
// The log goes to /dev/null during the run so the terminal is not the
// bottleneck; its formatting cost is still paid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/driver/csi_client.h"
#include "pkg/kubeapi/config.h"
#include "pkg/kubecache/factory.h"
#include "pkg/kubeapi/rest_client.h"
#include "pkg/controller/controller.h"
#include "pkg/modifier/csi_modifier.h"
#include "pkg/workqueue/rate_limiting_queue.h"
#include "tests/net/http2_front.h"
#include "tools/apiserver-sim/sim_process.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kDriver[] = "disk.csi.example";

// CPU time (user + system) of the whole process so far, in seconds.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU time of the calling thread so far, in seconds.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Times of the watch event and of the driver call per claim index.
class timeline {
 public:
  explicit timeline(size_t n) : event_(n), call_(n), seenEvent_(n), seenCall_(n) {}
  void Event(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < event_.size() && !seenEvent_[i]) event_[i] = Clock::now(), seenEvent_[i] = true;
  }
  void Call(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i < call_.size() && !seenCall_[i]) call_[i] = Clock::now(), seenCall_[i] = true, ++calls_;
  }
  size_t calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<double> LatenciesUs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> us;
    for (size_t i = 0; i < event_.size(); ++i) {
      if (seenEvent_[i] && seenCall_[i]) {
        us.push_back(std::chrono::duration<double, std::micro>(call_[i] - event_[i]).count());
      }
    }
    return us;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> event_, call_;
  std::vector<bool> seenEvent_, seenCall_;
  size_t calls_ = 0;
};

// The index in "pvc-<i>" or "pv-<i>".
size_t indexOf(std::string_view name) {
  auto dash = name.rfind('-');
  return dash == std::string::npos ? SIZE_MAX : std::strtoul(std::string(name.substr(dash + 1)).c_str(), nullptr, 10);
}

// Notes the time of each driver call, then calls the real modifier.
class timedModifier : public modifier::Modifier {
 public:
  timedModifier(modifier::ModifierPtr inner, timeline* t) : inner_(std::move(inner)), t_(t) {}
  base::Error Modify(const kube::PersistentVolume& pv, const kube::StringMap& params,
                     const kube::StringMap& reqContext) override {
    t_->Call(indexOf(pv.Name()));
    return inner_->Modify(pv, params, reqContext);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  modifier::ModifierPtr inner_;
  timeline* t_;
};

void BM_ModifyClaims(benchmark::State& state) {
  const long claims = state.range(0);
  const int workers = static_cast<int>(state.range(1));
  // 0: all claims appear at once (bulk); 1: one after another, each with a
  // request of its own, so the latency is not dominated by a backlog.
  const bool paced = state.range(2) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<sim::SimProcess> sim;
    if (auto err = sim::SimProcess::Start(&sim)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    // With CORVANE_BENCH_HTTP2=1 the controller reaches the simulator
    // through an HTTP/2 front (nghttpx), as it reaches a real API server.
    std::unique_ptr<testnet::Http2Front> front;
    std::string kubeconfig = sim->kubeconfig_path();
    if (const char* h2 = std::getenv("CORVANE_BENCH_HTTP2"); h2 && std::string(h2) == "1") {
      if (auto err = testnet::Http2Front::Start(*sim, &front)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      kubeconfig = testnet::KubeconfigFor(*sim, front->url(), "http2-front");
    }
    kube::RestConfig config;
    if (auto err = kube::BuildConfig(kubeconfig, "", &config)) std::abort();
    config.qps = 100000;  // --kube-api-qps and --kube-api-burst set high
    config.burst = 100000;
    kube::ClientPtr kube;
    if (kube::NewClient(config, &kube)) std::abort();

    char tmpl[] = "/tmp/bench-controller.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    sampledriver::SampleDriverOptions driverOptions;
    driverOptions.name = kDriver;
    std::unique_ptr<sampledriver::SampleDriver> driver;
    if (sampledriver::SampleDriver::Start(dir + "/csi.sock", driverOptions, &driver)) std::abort();
    driver::ClientPtr c;
    if (driver::New(dir + "/csi.sock", std::chrono::seconds(10), nullptr, &c)) std::abort();
    std::shared_ptr<driver::Client> csi = std::move(c);

    timeline times(claims);
    auto mod = std::make_shared<timedModifier>(
        modifier::NewFromClient(kDriver, csi, kube, std::chrono::seconds(10)), &times);

    // The volumes first, so that every claim finds its PV in the cache.
    json pv = {{"apiVersion", "v1"},
               {"kind", "PersistentVolume"},
               {"metadata", {{"name", "pv-$i"}}},
               {"spec",
                {{"capacity", {{"storage", "1Gi"}}},
                 {"csi", {{"driver", kDriver}, {"volumeHandle", "vol-$i"}}}}}};
    if (sim->BulkCreate("", "persistentvolumes", "", pv, claims)) std::abort();

    kube::InformerFactoryOptions fo;
    fo.resyncPeriod = std::chrono::minutes(10);
    kube::InformerFactoryPtr factory = kube::NewInformerFactory(kube, fo);
    kube::Informer& pvs = factory->PersistentVolumes();
    // Registered before the controller's own handlers, so it sees each
    // notification first.
    factory->PersistentVolumeClaims().AddEventHandler(
        kube::EventHandlers{
            [&](const kube::ObjectPtr& obj) { times.Event(indexOf(obj->Meta()->name)); },
            [](const kube::ObjectPtr&, const kube::ObjectPtr&) {},
            [](const kube::ObjectPtr&) {}},
        std::chrono::nanoseconds(0));

    int savedStderr = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);

    auto controller = controller::NewModifyController(
        kDriver, mod, kube, std::chrono::minutes(10), std::move(factory),
        workqueue::NewItemExponentialFailureRateLimiter(std::chrono::seconds(1),
                                                        std::chrono::minutes(5)),
        true);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { controller->Run(workers, ctx); });
    while (pvs.GetStore().List().size() < static_cast<size_t>(claims)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (sim->WaitForWatches("persistentvolumeclaims", 1, std::chrono::seconds(30))) std::abort();

    state.ResumeTiming();
    const auto start = Clock::now();
    // The process holds the controller and the sample driver (the simulator
    // runs apart); this thread's own creating and polling is taken out.
    const double cpuStart = ProcessCpuSeconds(), benchCpuStart = ThreadCpuSeconds();
    json pvc = {
        {"apiVersion", "v1"},
        {"kind", "PersistentVolumeClaim"},
        {"metadata",
         {{"name", "pvc-$i"},
          {"namespace", "default"},
          {"annotations", {{std::string(kDriver) + "/iops", "4000"}}}}},
        {"spec", {{"volumeName", "pv-$i"}, {"resources", {{"requests", {{"storage", "1Gi"}}}}}}},
        {"status", {{"phase", "Bound"}}}};
    if (!paced) {
      if (sim->BulkCreate("", "persistentvolumeclaims", "default", pvc, claims)) std::abort();
    } else {
      for (long i = 0; i < claims; ++i) {
        json one = pvc;
        one["metadata"]["name"] = "pvc-" + std::to_string(i);
        one["spec"]["volumeName"] = "pv-" + std::to_string(i);
        if (sim->Create("/api/v1/namespaces/default/persistentvolumeclaims", one)) std::abort();
      }
    }
    // Done when every claim's PV records the applied value in the cache.
    auto applied = [&] {
      size_t n = 0;
      for (const auto& obj : pvs.GetStore().List()) {
        if (obj->Meta()->annotations.count(std::string(kDriver) + "/iops")) ++n;
      }
      return n;
    };
    while (applied() < static_cast<size_t>(claims) &&
           Clock::now() - start < std::chrono::minutes(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu =
        (ProcessCpuSeconds() - cpuStart) - (ThreadCpuSeconds() - benchCpuStart);
    state.PauseTiming();
    // The caches go away with the controller.
    const size_t completed = applied();

    cancel();
    run.join();
    controller.reset();
    dup2(savedStderr, 2);
    close(savedStderr);
    close(devnull);

    std::vector<double> us = times.LatenciesUs();
    std::sort(us.begin(), us.end());
    state.counters["claims"] = static_cast<double>(claims);
    state.counters["completed"] = static_cast<double>(completed);
    state.counters["driver_calls"] = static_cast<double>(times.calls());
    state.counters["mods_per_s"] = static_cast<double>(completed) / seconds;
    if (completed > 0) state.counters["cpu_us_per_mod"] = cpu * 1e6 / double(completed);
    if (!us.empty()) {
      state.counters["event_to_call_p50_ms"] = us[us.size() / 2] / 1000;
      state.counters["event_to_call_p99_ms"] =
          us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
    }
    csi.reset();
    driver.reset();
    front.reset();
    sim.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ModifyClaims)
    ->Args({10000, 10, 0})
    ->Args({500, 10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
