// A whole-process freeze of corvane's connection to a real kube-apiserver:
// corvane (default settings) reaches the server through a TCP proxy over
// HTTP/2. Once a first request has been applied, every connection open
// through the proxy is frozen (still read, never forwarded, never closed) and
// a claim is annotated; the time until that request reaches the driver is
// what a user waits after the network silently dropped corvane's connection.
// bench/freeze/run starts the control plane and runs it.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/lib/real_server.h"
#include "tests/net/faulty_proxy.h"

namespace corvane::benchreal {
namespace {

using namespace std::chrono_literals;

constexpr char kNamespace[] = "bench-freeze";
const std::string kIops = std::string(kDriverName) + "/iops";

int Fail(const std::string& what) {
  fprintf(stderr, "bench_freeze: %s\n", what.c_str());
  return 1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits for the driver call that carries iops=`value` for volume `handle`.
bool WaitForCall(Rig& rig, const std::string& handle, const std::string& value,
                 std::chrono::milliseconds timeout, Clock::time_point* seen) {
  return rig.calls().WaitFor(
      [&](const std::vector<DriverCalls::Call>& calls) {
        for (const auto& c : calls) {
          if (c.handle == handle && c.parameters.value("iops", "") == value) {
            *seen = c.seen;
            return true;
          }
        }
        return false;
      },
      timeout);
}

int Main() {
  Server server;
  if (base::Error err = Server::FromEnv(&server)) return Fail(err.message());
  std::unique_ptr<testnet::FaultyProxy> proxy;
  if (base::Error err = testnet::FaultyProxy::Start(server.port(), &proxy)) return Fail(err.message());
  if (base::Error err = EnsureNamespace(server, kNamespace)) return Fail(err.message());
  if (base::Error err = CreateBoundPair(server, kNamespace, "data", "pv-freeze", "vol-freeze"))
    return Fail(err.message());

  std::unique_ptr<Rig> rig;
  if (base::Error err = Rig::Start(server, proxy->url(), {}, &rig)) return Fail(err.message());
  if (!rig->corvane().WaitForLog("\"Starting external modifier\"", 60s))
    return Fail("corvane did not start its controller:\n" + rig->corvane().Log());

  // A first request through the live connection: every watch is up.
  auto asked = Clock::now();
  if (base::Error err = AnnotateClaim(server, kNamespace, "data", kIops, "1000")) return Fail(err.message());
  Clock::time_point seen;
  if (!WaitForCall(*rig, "vol-freeze", "1000", 60000ms, &seen))
    return Fail("the first request did not reach the driver:\n" + rig->corvane().Log());
  const double live = Seconds(seen - asked);
  std::this_thread::sleep_for(3s);  // the PV patch and events of that request
  const int connections = TcpConnections(rig->corvane().pid(), proxy->port());
  const int acceptedBefore = proxy->accepted();

  proxy->FreezeOpenConnections();
  const size_t logBefore = rig->corvane().Log().size();
  asked = Clock::now();
  if (base::Error err = AnnotateClaim(server, kNamespace, "data", kIops, "2000")) return Fail(err.message());
  if (!WaitForCall(*rig, "vol-freeze", "2000", 1200000ms, &seen))
    return Fail("the request made during the freeze did not reach the driver in 20 min");
  const double frozen = Seconds(seen - asked);

  printf("| | seconds |\n|---|---|\n");
  printf("| request on a live connection, to the driver | %.3f |\n", live);
  printf("| request made during the freeze, to the driver | %.1f |\n", frozen);
  printf("\ncorvane held %d connection(s) through the proxy when it froze; it opened %d more after.\n",
         connections, proxy->accepted() - acceptedBefore);
  printf("corvane's log from the freeze on (lines about connections, watches and lists):\n");
  const std::string log = rig->corvane().Log().substr(logBefore);
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(at, nl - at);
    if (line.find("connection") != std::string::npos || line.find("watch") != std::string::npos ||
        line.find("list") != std::string::npos) {
      printf("  %s\n", line.c_str());
    }
    at = nl + 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvane::benchreal

int main() { return corvane::benchreal::Main(); }
