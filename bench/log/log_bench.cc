// The cost of logging: a detail line that is switched off (the common case
// in production, where --v is low), the same with --vmodule patterns that do
// not match the caller, and an enabled line written to a log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pkg/log/log.h"
#include "pkg/log/options.h"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;

void BM_DisabledStructuredDetailLine(benchmark::State& state) {
  Configure(Options{}, "bench_log");
  std::string key = "ns/claim";
  for (auto _ : state) {
    CLOG_V_INFOS(5, "modification request received", {"pvc", key}, {"attempt", 3});
  }
}
BENCHMARK(BM_DisabledStructuredDetailLine)->ThreadRange(1, 4);

void BM_DisabledFormattedDetailLine(benchmark::State& state) {
  Configure(Options{}, "bench_log");
  std::string key = "ns/claim";
  for (auto _ : state) {
    CLOG_V_INFO(5, "modification request received for %q", key);
  }
}
BENCHMARK(BM_DisabledFormattedDetailLine);

void BM_DisabledDetailLineWithVModule(benchmark::State& state) {
  Options o;
  ParseVModule("controller=6,csi_*=5", &o.vmodule);
  Configure(o, "bench_log");
  std::string key = "ns/claim";
  for (auto _ : state) {
    CLOG_V_INFOS(5, "modification request received", {"pvc", key});
  }
  Configure(Options{}, "bench_log");
}
BENCHMARK(BM_DisabledDetailLineWithVModule)->ThreadRange(1, 4);

void BM_EnabledLineToFile(benchmark::State& state) {
  fs::path dir;
  if (state.thread_index() == 0) {
    std::string templ = (fs::temp_directory_path() / "bench-log-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) state.SkipWithError("mkdtemp failed");
    dir = templ;
    Options o;
    o.logtostderr = false;
    o.stderrthreshold = Severity::kFatal;
    o.log_file = (dir / "bench.log").string();
    Configure(o, "bench_log");
  }
  std::string key = "ns/claim";
  int64_t i = 0;
  for (auto _ : state) {
    CLOG_INFOS("modification request received", {"pvc", key}, {"attempt", ++i});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Flush();
    Configure(Options{}, "bench_log");
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_EnabledLineToFile)->ThreadRange(1, 4);

}  // namespace
}  // namespace corvane::log

BENCHMARK_MAIN();
