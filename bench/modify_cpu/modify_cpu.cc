// corvane's CPU per applied modification on a real kube-apiserver: corvane
// (the rig's settings, then the flags given after --) against the server,
// the sample driver, the bound claims of a namespace loaded beforehand
// (bench/modify_cpu/run loads them). Every claim is annotated at once from 32
// threads; corvane's user and system CPU (from /proc/<pid>/stat) is read just
// before the first annotation and again at the first look that finds every
// claim's volume recording the value. Prints the CPU per claim, the driver
// calls and the wall time. --profile=CMD runs CMD through /bin/sh, with
// %PID% replaced by corvane's process id, from just before the first
// annotation to the end (it is sent SIGINT then), such as
// "perf record -e cpu-clock -g -p %PID% -o FILE".
//
//   bench_modify_cpu --namespace=NS [--timeout-minutes=M] [--value=V] [--profile=CMD]
//                    [-- corvane flags...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/real_server.h"

namespace corvane::benchreal {
namespace {

using namespace std::chrono_literals;

int Fail(const std::string& what) {
  fprintf(stderr, "bench_modify_cpu: %s\n", what.c_str());
  return 1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system seconds the process has used, from /proc/<pid>/stat; -1 when
// it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// Starts `cmd` through /bin/sh with %PID% replaced by `pid`, in a process
// group of its own (so that SIGINT reaches what the shell started).
pid_t StartProfiler(std::string cmd, pid_t pid) {
  for (size_t at; (at = cmd.find("%PID%")) != std::string::npos;)
    cmd.replace(at, 5, std::to_string(pid));
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void StopProfiler(pid_t profiler) {
  if (profiler <= 0) return;
  kill(-profiler, SIGINT);
  int status = 0;
  waitpid(profiler, &status, 0);
}

int Main(int argc, char** argv) {
  std::string ns;
  std::string profile;
  std::string value = "4000";
  int timeoutMinutes = 20;
  std::vector<std::string> corvaneArgs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      corvaneArgs.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a.starts_with("--namespace=")) ns = a.substr(12);
    if (a.starts_with("--value=")) value = a.substr(8);
    if (a.starts_with("--profile=")) profile = a.substr(10);
    if (a.starts_with("--timeout-minutes=")) timeoutMinutes = std::stoi(a.substr(18));
  }
  if (ns.empty()) return Fail("--namespace is required");
  Server server;
  if (base::Error err = Server::FromEnv(&server)) return Fail(err.message());

  // The claims of the namespace and their volumes.
  std::map<std::string, json> bound;
  if (base::Error err = BoundVolumes(server, ns, &bound)) return Fail(err.message());
  std::map<std::string, std::string> volumeOf;  // claim -> PV name
  std::vector<std::string> claims;
  for (const auto& [claim, pv] : bound) {
    volumeOf[claim] = pv["metadata"]["name"];
    claims.push_back(claim);
  }

  std::unique_ptr<Rig> rig;
  if (base::Error err = Rig::Start(server, server.url, corvaneArgs, &rig)) return Fail(err.message());
  if (!rig->corvane().WaitForLog("\"Starting external modifier\"", 120s))
    return Fail("corvane did not start its controller:\n" + rig->corvane().Log());
  // Run() starts its workers once both caches are synced; give the
  // initial pass over every claim (no request among them) time to end.
  std::this_thread::sleep_for(10s);
  const pid_t pid = rig->corvane().pid();
  const pid_t profiler = profile.empty() ? -1 : StartProfiler(profile, pid);
  if (profiler > 0) std::this_thread::sleep_for(1s);  // let it attach

  const std::string key = std::string(kDriverName) + "/iops";
  auto logLines = [&] {
    const std::string log = rig->corvane().Log();
    return std::count(log.begin(), log.end(), '\n');
  };
  const long linesBefore = logLines();
  const double cpuBefore = CpuSeconds(pid);
  const auto began = Clock::now();
  const int failed = AnnotateAll(server, ns, claims, key, value);
  const double annotating = Seconds(Clock::now() - began);
  if (failed > 0) return Fail(std::to_string(failed) + " annotations failed");

  // Every 100 ms: corvane's CPU, then the volumes. The CPU read before a look
  // that finds all recorded is the figure (corvane is idle after its last
  // patch, so a look late by up to 100 ms adds next to nothing).
  std::set<std::string> want;
  for (const auto& [claim, pv] : volumeOf) want.insert(pv);
  double cpuAfter = -1;
  Clock::time_point recorded;
  const auto deadline = began + std::chrono::minutes(timeoutMinutes);
  size_t seen = 0;
  while (Clock::now() < deadline) {
    const double cpu = CpuSeconds(pid);
    const auto at = Clock::now();
    Answer list = Request(server, "GET", "/api/v1/persistentvolumes");
    if (!list.error && list.code == 200) {
      seen = 0;
      const json listed = list.Json();
      for (const json& pv : listed["items"]) {
        const json& ann = pv["metadata"].value("annotations", json::object());
        if (want.count(pv["metadata"]["name"]) && ann.value(key, "") == value) ++seen;
      }
      if (seen == want.size()) {
        cpuAfter = cpu;
        recorded = at;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  StopProfiler(profiler);
  if (cpuAfter < 0)
    return Fail(base::Sprintf("only %d of %d volumes recorded the value in time", seen, want.size()));

  size_t calls = 0;
  std::set<std::string> handles;
  for (const auto& c : rig->calls().All()) {
    ++calls;
    handles.insert(c.handle);
  }
  const double cpu = cpuAfter - cpuBefore;
  const long lines = logLines() - linesBefore;
  printf("| claims | annotated in | last PV recorded after | driver calls (volumes) "
         "| corvane CPU | CPU per modification | log lines per modification |\n");
  printf("|---|---|---|---|---|---|---|\n");
  printf("| %zu | %.1f s | %.1f s | %zu (%zu) | %.2f s | %.3f ms | %.1f |\n", claims.size(),
         annotating, Seconds(recorded - began), calls, handles.size(), cpu,
         1000 * cpu / double(claims.size()), double(lines) / double(claims.size()));
  return 0;
}

}  // namespace
}  // namespace corvane::benchreal

int main(int argc, char** argv) { return corvane::benchreal::Main(argc, argv); }
