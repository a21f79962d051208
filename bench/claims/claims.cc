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
  Answer pvs = Request(server, "GET", "/api/v1/persistentvolumes");
  if (pvs.error || pvs.code != 200) return Fail("cannot list volumes: " + pvs.body);
  std::map<std::string, std::string> handleOf;  // claim -> volume handle
  const json pvList = pvs.Json();
  for (const json& pv : pvList["items"]) {
    const json& ref = pv["spec"].value("claimRef", json::object());
    if (ref.value("namespace", "") == ns)
      handleOf[ref.value("name", "")] = pv["spec"]["csi"].value("volumeHandle", "");
  }
  if (handleOf.empty()) return Fail("no bound claims in namespace " + ns);
  std::vector<std::string> claims;
  for (const auto& [claim, handle] : handleOf) claims.push_back(claim);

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
  std::vector<Clock::time_point> asked(claims.size());
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const auto began = Clock::now();
  std::vector<std::thread> annotators;
  for (int t = 0; t < 32; ++t) {
    annotators.emplace_back([&] {
      for (size_t i; (i = next++) < claims.size();) {
        asked[i] = Clock::now();
        if (base::Error err = AnnotateClaim(server, ns, claims[i], key, "4000")) {
          fprintf(stderr, "%s\n", err.message().c_str());
          ++failed;
        }
      }
    });
  }
  for (auto& t : annotators) t.join();
  const double annotating = Seconds(Clock::now() - began);
  if (failed > 0) return Fail(std::to_string(failed.load()) + " annotations failed");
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
