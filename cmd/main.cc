// corvane: follows the external-resizer's Lease and, while this pod holds
// it, applies volume modifications requested by PVC annotations through the
// CSI driver's modification service.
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

[[noreturn]] void Main(int argc, char** argv) {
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
