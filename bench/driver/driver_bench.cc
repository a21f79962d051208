// Round-trip cost of one Modify call through the driver client to the
// sample driver in the same process, over a Unix socket, measured by the
// call metrics as in the program. Besides the mean time, each run reports
// the median and 99th percentile of single calls. A bare call of the
// generated stub over the same socket to the same driver, interleaved with
// the client's calls, shows what the client layer adds as a ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/driver/call_log.h"
#include "pkg/driver/csi_client.h"
#include "pkg/metrics/call_metrics.h"
#include "pkg/rpc/modify.grpc.pb.h"
#include "pkg/rpc/modify.pb.h"
#include "tools/sample-driver/sample_driver.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// One driver and one client for the whole run, as in the program.
struct setup {
  setup() {
    char tmpl[] = "/tmp/bench-driver.XXXXXX";
    dir = mkdtemp(tmpl);
    std::string sock = dir + "/csi.sock";
    if (sampledriver::SampleDriver::Start(sock, {}, &driver)) std::abort();
    if (driver::New(sock, std::chrono::seconds(10), recorder.get(), &c)) std::abort();
    bare = modify::v1::Modify::NewStub(
        grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials()));
  }
  ~setup() {
    c.reset();
    driver.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<metrics::CallMetrics> recorder = metrics::NewCallMetrics("disk.csi.example");
  std::unique_ptr<sampledriver::SampleDriver> driver;
  driver::ClientPtr c;
  // The generated stub on a channel of its own: no client layer, no metrics.
  std::unique_ptr<modify::v1::Modify::Stub> bare;
};

setup& Setup() {
  static setup* s = new setup();
  return *s;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ModifyRoundTrip(benchmark::State& state) {
  driver::Client& c = *Setup().c;
  const driver::StringMap params = {{"iops", "4000"}, {"throughput", "125"}};
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto start = Clock::now();
    base::Error err = c.Modify(ctx, "vol-0123456789", params, {});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    cancel();
    if (err) state.SkipWithError(err.message().c_str());
  }
  // Percentiles of the calls of thread 0 (all threads see the same load).
  if (state.thread_index() == 0) ReportPercentiles(state, us);
}
BENCHMARK(BM_ModifyRoundTrip)->UseRealTime();
BENCHMARK(BM_ModifyRoundTrip)->Threads(4)->UseRealTime();

// One call of the generated stub with the same request and a deadline, as
// the client sends it.
bool BareCall(modify::v1::Modify::Stub& stub) {
  modify::v1::ModifyVolumePropertiesRequest req;
  req.set_name("vol-0123456789");
  (*req.mutable_parameters())["iops"] = "4000";
  (*req.mutable_parameters())["throughput"] = "125";
  modify::v1::ModifyVolumePropertiesResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return stub.ModifyVolumeProperties(&ctx, req, &resp).ok();
}

// The client's cost over a bare call: each iteration makes one bare call
// and one client call, so both see the same machine load; the counters give
// the p50 and mean of each and their ratios.
void BM_ClientOverBare(benchmark::State& state) {
  driver::Client& c = *Setup().c;
  modify::v1::Modify::Stub& stub = *Setup().bare;
  const driver::StringMap params = {{"iops", "4000"}, {"throughput", "125"}};
  std::vector<double> bareUs, clientUs;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!BareCall(stub)) state.SkipWithError("bare call failed");
    auto mid = Clock::now();
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::Error err = c.Modify(ctx, "vol-0123456789", params, {});
    auto end = Clock::now();
    cancel();
    if (err) state.SkipWithError(err.message().c_str());
    bareUs.push_back(std::chrono::duration<double, std::micro>(mid - start).count());
    clientUs.push_back(std::chrono::duration<double, std::micro>(end - mid).count());
  }
  if (bareUs.empty()) return;
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / double(v.size());
  };
  auto p50 = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["bare_p50_us"] = p50(bareUs);
  state.counters["client_p50_us"] = p50(clientUs);
  state.counters["bare_mean_us"] = mean(bareUs);
  state.counters["client_mean_us"] = mean(clientUs);
  state.counters["ratio_p50"] = p50(clientUs) / p50(bareUs);
  state.counters["ratio_mean"] = mean(clientUs) / mean(bareUs);
}
BENCHMARK(BM_ClientOverBare)->UseRealTime();

// What the call log costs per call when verbosity 5 is on.
void BM_RenderRequest(benchmark::State& state) {
  modify::v1::ModifyVolumePropertiesRequest req;
  req.set_name("vol-0123456789");
  (*req.mutable_parameters())["iops"] = "4000";
  (*req.mutable_parameters())["throughput"] = "125";
  for (auto _ : state) benchmark::DoNotOptimize(driver::renderMessageText(req));
}
BENCHMARK(BM_RenderRequest);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
