// The number of cores gRPC is told the machine has, and so the size of its
// thread pools: corvane's definitions of gRPC's gpr_cpu_num_cores and
// gpr_cpu_current_cpu (<grpc/support/cpu.h>) take the place of gRPC's own.
//
// gRPC 1.51 sizes its pools by gpr_cpu_num_cores, which reads
// sysconf(_SC_NPROCESSORS_CONF): the machine's cores, whatever the process's
// affinity or CPU quota. Its event engine keeps that many threads (2 to 32)
// waiting for work for the life of the process, and its executor may grow to
// twice as many; it has no setting for either. A sidecar that makes a few
// calls at a time over one Unix socket needs none of that, so corvane tells
// gRPC the machine has at most kGrpcCores cores, and its idle thread count is
// the same on every node. gRPC's pools still grow under load (the event
// engine starts a thread when every one is busy, and ends it after 30 s
// without work); they only start smaller.
//
// This relies on how gRPC is built, not on anything it documents:
//  - the definitions here must be linked into the program as an object of
//    their own (not from an archive), before gRPC's archives: the linker then
//    never takes gRPC's cpu_linux.o, which holds only these two functions.
//    Linked against gRPC's shared libraries, the program's definitions take
//    the place of libgpr's the same way (ELF symbol interposition);
//  - gRPC must size its pools by gpr_cpu_num_cores and index its per-core
//    arrays (stats, channelz counters) by gpr_cpu_current_cpu. The two must
//    agree: a current core at or beyond the count would index past those
//    arrays, so gpr_cpu_current_cpu folds the real core into the count.
// The idle-thread test (tests/e2e/threads_test.cc) fails when a gRPC upgrade
// counts cores another way or sizes its pools differently.
#include <grpc/support/cpu.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The event engine keeps at least 2 threads whatever it is told.
constexpr long kGrpcCores = 2;

unsigned Cores() {
  static const unsigned cores = [] {
    long machine = sysconf(_SC_NPROCESSORS_CONF);  // -1 when unknown
    return static_cast<unsigned>(std::clamp(machine, 1L, kGrpcCores));
  }();
  return cores;
}

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) { return Cores(); }

extern "C" unsigned gpr_cpu_current_cpu(void) {
  int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % Cores();
}
