// Throughput of the work queue: keys added by one producer and taken and
// marked done by several workers, as the controller uses it.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/workqueue/rate_limiting_queue.h"

namespace corvane::workqueue {
namespace {

std::unique_ptr<RateLimitingQueue> newQueue() {
  return NewRateLimitingQueue(
      NewItemExponentialFailureRateLimiter(std::chrono::seconds(1), std::chrono::minutes(5)),
      "bench-modify-pvc");
}

std::vector<std::string> keys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("namespace-" + std::to_string(i % 50) + "/claim-" + std::to_string(i));
  return out;
}

// One thread: Add, Get, Done of one key.
void BM_AddGetDoneSingleThread(benchmark::State& state) {
  auto queue = newQueue();
  const auto ks = keys(1024);
  size_t i = 0;
  std::string key;
  for (auto _ : state) {
    queue->Add(ks[i++ & 1023]);
    queue->Get(&key);
    queue->Done(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGetDoneSingleThread);

// One producer adds 10000 distinct keys per iteration; `workers` threads
// take and finish them. Items are keys handed out and done.
void BM_AddGetDoneWorkers(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const auto ks = keys(10000);
  int64_t processed = 0;
  for (auto _ : state) {
    auto queue = newQueue();
    std::atomic<int64_t> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        std::string key;
        while (queue->Get(&key)) {
          queue->Done(key);
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (const auto& k : ks) queue->Add(k);
    queue->ShutDown();  // workers drain what is left, then stop
    for (auto& t : threads) t.join();
    processed += done.load();
  }
  state.SetItemsProcessed(processed);
}
BENCHMARK(BM_AddGetDoneWorkers)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Rate-limited additions with no delay to wait for: the back-off bookkeeping
// and the heap of delayed keys.
void BM_AddRateLimited(benchmark::State& state) {
  auto queue = NewRateLimitingQueue(
      NewItemExponentialFailureRateLimiter(std::chrono::hours(1), std::chrono::hours(1)),
      "bench-modify-pvc");
  const auto ks = keys(4096);
  size_t i = 0;
  for (auto _ : state) queue->AddRateLimited(ks[i++ & 4095]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddRateLimited);

}  // namespace
}  // namespace corvane::workqueue

BENCHMARK_MAIN();
