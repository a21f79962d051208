// Costs of the call metrics: recording one driver call (the price every
// call pays) and serving one scrape of many series.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/metrics/call_metrics.h"
#include "pkg/httpserver/router.h"

namespace corvane::metrics {
namespace {

using httpserver::Router;
using httpserver::HttpRequest;
using httpserver::HttpResponse;

std::shared_ptr<CallMetrics> NewMetrics() {
  return NewCallMetrics("disk-driver", [](double* s) {
    *s = 1700000000;
    return base::Error();
  });
}

// One call to an existing series, from one or several threads.
void BM_RecordCall(benchmark::State& state) {
  static std::shared_ptr<CallMetrics> metrics;
  if (state.thread_index() == 0) metrics = NewMetrics();
  const base::Error ok;
  for (auto _ : state) {
    metrics->RecordCall("/modify.v1.Modify/ModifyVolumeProperties", ok,
                        std::chrono::milliseconds(30));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCall)->Threads(1)->Threads(2)->UseRealTime();

void BM_RecordCallGrpcError(benchmark::State& state) {
  auto metrics = NewMetrics();
  base::Error err = base::Errorf("modify failed: %w",
                                 base::Error::Coded(base::kGrpcDomain, 4, "deadline exceeded"));
  for (auto _ : state) {
    metrics->RecordCall("/modify.v1.Modify/ModifyVolumeProperties", err,
                        std::chrono::milliseconds(30));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCallGrpcError);

// One scrape through the handler with state.range(0) series; the second
// argument asks for gzip.
void BM_Scrape(benchmark::State& state) {
  auto metrics = NewMetrics();
  const int series = static_cast<int>(state.range(0));
  for (int i = 0; i < series; ++i) {
    metrics->RecordCall("/modify.v1.Modify/Method" + std::to_string(i), {},
                        std::chrono::milliseconds(i % 1000));
  }
  Router router;
  if (metrics->ServeMetrics(router, "/metrics")) {
    state.SkipWithError("cannot register the handler");
    return;
  }
  HttpRequest req{.method = "GET", .path = "/metrics", .headers = {}};
  if (state.range(1)) req.headers.emplace("Accept-Encoding", "gzip");
  size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse resp;
    router.ServeHttp(req, resp);
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->ArgsProduct({{10, 100, 1000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The collection part of a scrape alone.
void BM_Gather(benchmark::State& state) {
  auto metrics = NewMetrics();
  for (int i = 0; i < state.range(0); ++i) {
    metrics->RecordCall("/modify.v1.Modify/Method" + std::to_string(i), {},
                        std::chrono::milliseconds(i % 1000));
  }
  for (auto _ : state) benchmark::DoNotOptimize(metrics->Gather());
}
BENCHMARK(BM_Gather)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::metrics

BENCHMARK_MAIN();
