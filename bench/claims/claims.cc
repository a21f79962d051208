// Many claims annotated at once on a real kube-apiserver: corvane (its
// defaults, then the flags given after --) against the server over HTTP/2,
// the sample driver, the claims of a namespace loaded beforehand (bound
// pairs; bench/claims/run loads them). Every claim is annotated from 32
// threads as fast as the server takes it; for each claim the time from the
// start of its annotation request to the driver's call for its volume gives
// the latencies. The TCP connections corvane holds to the server are counted
// once a second.
//
//   bench_claims --namespace=NS [--timeout-minutes=M] [-- corvane flags...]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/real_server.h"

namespace corvane::benchreal {
namespace {

using namespace std::chrono_literals;

int Fail(const std::string& what) {
  fprintf(stderr, "bench_claims: %s\n", what.c_str());
  return 1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Main(int argc, char** argv) {
  std::string ns;
  int timeoutMinutes = 60;
  std::vector<std::string> corvaneArgs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      corvaneArgs.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a.starts_with("--namespace=")) ns = a.substr(12);
    if (a.starts_with("--timeout-minutes=")) timeoutMinutes = std::stoi(a.substr(18));
  }
  if (ns.empty()) return Fail("--namespace is required");
  Server server;
  if (base::Error err = Server::FromEnv(&server)) return Fail(err.message());

  // The claims of the namespace and their volumes' handles.
  std::map<std::string, json> bound;
  if (base::Error err = BoundVolumes(server, ns, &bound)) return Fail(err.message());
  std::map<std::string, std::string> handleOf;  // claim -> volume handle
  std::vector<std::string> claims;
  for (const auto& [claim, pv] : bound) {
    handleOf[claim] = pv["spec"]["csi"].value("volumeHandle", "");
    claims.push_back(claim);
  }

  std::unique_ptr<Rig> rig;
  if (base::Error err = Rig::Start(server, server.url, corvaneArgs, &rig)) return Fail(err.message());
  if (!rig->corvane().WaitForLog("\"Starting external modifier\"", 120s))
    return Fail("corvane did not start its controller:\n" + rig->corvane().Log());
  // Run() starts its workers once both caches are synced; give the
  // initial list of every claim (no request among them) time to pass.
  std::this_thread::sleep_for(10s);
  const pid_t pid = rig->corvane().pid();
  const int connectionsBefore = TcpConnections(pid, server.port());

  // Connections, once a second until the end.
  std::atomic<bool> done{false};
  std::atomic<int> maxConnections{connectionsBefore};
  std::thread counter([&] {
    while (!done) {
      maxConnections = std::max(maxConnections.load(), TcpConnections(pid, server.port()));
      std::this_thread::sleep_for(1s);
    }
  });

  const std::string key = std::string(kDriverName) + "/iops";
  std::vector<Clock::time_point> asked;
  const auto began = Clock::now();
  const int failed = AnnotateAll(server, ns, claims, key, "4000", &asked);
  const double annotating = Seconds(Clock::now() - began);
  if (failed > 0) return Fail(std::to_string(failed) + " annotations failed");
  fprintf(stderr, "bench_claims: %zu claims annotated in %.1f s; waiting for the driver calls\n",
          claims.size(), annotating);

  auto seenAll = [&](const std::vector<DriverCalls::Call>& calls) {
    std::set<std::string> handles;
    for (const auto& c : calls) handles.insert(c.handle);
    return handles.size() >= claims.size();
  };
  const bool complete = rig->calls().WaitFor(seenAll, std::chrono::minutes(timeoutMinutes));
  done = true;
  counter.join();
  const int connectionsAfter = TcpConnections(pid, server.port());

  std::map<std::string, Clock::time_point> firstCall;  // handle -> first call seen
  size_t totalCalls = 0;
  for (const auto& c : rig->calls().All()) {
    ++totalCalls;
    firstCall.emplace(c.handle, c.seen);
  }
  std::vector<double> latencies;
  Clock::time_point last = began;
  for (size_t i = 0; i < claims.size(); ++i) {
    auto it = firstCall.find(handleOf[claims[i]]);
    if (it == firstCall.end()) continue;
    latencies.push_back(Seconds(it->second - asked[i]));
    last = std::max(last, it->second);
  }
  printf("| claims | annotated in | reached the driver | p50 | p90 | p99 | max | last call after "
         "| driver calls | connections before, max, after |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  printf("| %zu | %.1f s | %zu | %.2f s | %.2f s | %.2f s | %.2f s | %.1f s | %zu | %d, %d, %d |\n",
         claims.size(), annotating, latencies.size(), Percentile(latencies, 50),
         Percentile(latencies, 90), Percentile(latencies, 99), Percentile(latencies, 100),
         Seconds(last - began), totalCalls, connectionsBefore, maxConnections.load(),
         connectionsAfter);
  if (!complete) return Fail("not every claim reached the driver in time");
  return 0;
}

}  // namespace
}  // namespace corvane::benchreal

int main(int argc, char** argv) { return corvane::benchreal::Main(argc, argv); }
