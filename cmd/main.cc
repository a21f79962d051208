// corvane: follows the external-resizer's Lease and, while this pod holds
// it, applies volume modifications requested by PVC annotations through the
// CSI driver's modification service.
#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "cmd/options.h"
#include "cmd/platform.h"
#include "cmd/run.h"
#include "cmd/startup.h"
#include "cmd/version.h"
#include "pkg/log/log.h"

namespace corvane::cmd {
namespace {

// glibc gives a thread that finds every arena busy a new one, up to eight
// per core, and each holds on to its own free memory. corvane's threads
// mostly wait and seldom allocate at the same moment: two arenas, one per
// core of a small node, keep the idle process about 0.2 MB smaller.
// MALLOC_ARENA_MAX, when set, still decides.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
}

[[noreturn]] void Main(int argc, char** argv) {
  LimitMallocArenas();
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "corvane";
  Settings settings;
  log::Options log_options;
  ParseCommandLine(argc, argv, &settings, &log_options, std::cerr,
                   [](int status) { std::exit(status); });
  if (settings.showVersion) {
    std::cout << VersionLine(program) << std::flush;
    std::exit(0);
  }
  log::Configure(log_options, program);

  LogStart();
  Run(settings, ReadIdentity(RealPlatform()));
}

}  // namespace
}  // namespace corvane::cmd

int main(int argc, char** argv) { corvane::cmd::Main(argc, argv); }
