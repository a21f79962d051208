// The threads of an idle corvane do not grow with the machine: run as on
// machines whose sysconf reports 2, 15 and 96 cores (corvane-fake-cores),
// with its channel open to the sample driver and one modification done, it
// holds the same threads. gRPC left to size its own pools for 96 cores
// (corvane-fake-cores-uncapped) shows what that holds off, and that the
// machine's cores reach gRPC the way pkg/driver/grpc_cores.cc expects. A
// gRPC upgrade that counts or uses cores another way fails here: look at
// grpc_cores.cc again before changing the figures.
#include <dirent.h>
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/fixture.h"

namespace corvane::e2e {
namespace {

// Thread name -> count, from /proc/<pid>/task/*/comm.
using Census = std::map<std::string, int>;

Census ThreadCensus(pid_t pid) {
  Census census;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return census;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) ++census[name];
  }
  closedir(d);
  return census;
}

int Total(const Census& c) {
  int n = 0;
  for (const auto& [name, count] : c) n += count;
  return n;
}

std::string Show(const Census& c) {
  std::ostringstream out;
  for (const auto& [name, count] : c) out << count << " " << name << "; ";
  return out.str() + "total " + std::to_string(Total(c));
}

int Count(const Census& c, const std::string& name) {
  auto it = c.find(name);
  return it == c.end() ? 0 : it->second;
}

// gRPC 1.51's threads in an idle client told it has 2 cores. The event
// engine keeps 2 threads waiting and may hold a third for 30 s after a
// burst; the others do not move.
const Census kGrpcIdle = {{"grpc_global_tim", 2}, {"timer_manager", 1},
                          {"resolver-execut", 1}, {"default-executo", 1}};
constexpr char kEventEngine[] = "event_engine";
// The bound of the idle process as a whole.
constexpr int kMaxThreads = 28;

class E2EThreadsTest : public E2ETest {
 protected:
  // Runs `binary` as on a machine with `cores` cores, lets it carry out one
  // modification and returns once it idles.
  void StartIdle(const std::string& binary, int cores) {
    corvaneBinary_ = std::string(std::getenv("CORVANE_BUILD_DIR")) + "/cmd/" + binary;
    corvaneEnv_ = {"CORVANE_FAKE_CORES=" + std::to_string(cores)};
    StartDriver();
    CreateLease(host_);
    resizer_ = std::make_unique<LeaseRenewer>(*sim_, namespace_, kLeaseName, host_);
    StartCorvane();
    ASSERT_TRUE(corvane_->WaitForLog("\"Starting external modifier\"", 10s)) << Diagnostics();
    CreateBoundClaim("data", "pv-data", "vol-0001");
    AnnotateClaim("data", "disk.csi.example/iops", "4000");
    ASSERT_TRUE(Eventually(
        [&] {
          json pv = Get("/api/v1/persistentvolumes/pv-data");
          const json& a = pv["metadata"]["annotations"];
          return a.is_object() && a.value("disk.csi.example/iops", "") == "4000";
        },
        10s))
        << Diagnostics();
  }
  void TearDown() override {
    resizer_.reset();
    E2ETest::TearDown();
  }
  std::unique_ptr<LeaseRenewer> resizer_;
};

class E2EThreadsCoresTest : public E2EThreadsTest, public ::testing::WithParamInterface<int> {};

TEST_P(E2EThreadsCoresTest, IdleThreadsDoNotGrowWithTheCores) {
  StartIdle("corvane-fake-cores", GetParam());
  Census census;
  // Threads that ended a moment ago may still be listed: wait for the
  // figures rather than take the first look.
  bool settled = Eventually(
      [&] {
        census = ThreadCensus(corvane_->pid());
        int engine = Count(census, kEventEngine);
        for (const auto& [name, count] : kGrpcIdle) {
          if (Count(census, name) != count) return false;
        }
        return engine >= 2 && engine <= 3 && Total(census) <= kMaxThreads;
      },
      10s);
  EXPECT_TRUE(settled) << "gRPC told of 2 cores should hold 2 (at most 3) " << kEventEngine
                       << " threads and " << Show(kGrpcIdle) << "; the process at most "
                       << kMaxThreads << " threads; it holds " << Show(census);
}

INSTANTIATE_TEST_SUITE_P(Cores, E2EThreadsCoresTest, ::testing::Values(2, 15, 96),
                         [](const auto& p) { return std::to_string(p.param) + "Cores"; });

// gRPC sizing its pools itself for 96 cores keeps 32 event-engine threads
// (one per core, at most 32): the cores reach it through sysconf, as
// grpc_cores.cc expects.
TEST_F(E2EThreadsTest, GrpcAloneKeepsAThreadPerCore) {
#ifndef CORVANE_STATIC_DEPS
  GTEST_SKIP() << "linked with gRPC's shared libraries, whose sysconf calls the fake machine "
                  "does not reach";
#endif
  StartIdle("corvane-fake-cores-uncapped", 96);
  Census census;
  bool seen = Eventually(
      [&] {
        census = ThreadCensus(corvane_->pid());
        int engine = Count(census, kEventEngine);
        return engine >= 32 && engine <= 33;
      },
      10s);
  EXPECT_TRUE(seen) << "expected 32 (at most 33) " << kEventEngine << " threads; " << Show(census);
}

}  // namespace
}  // namespace corvane::e2e
