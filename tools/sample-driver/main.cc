// sample-driver: a reference CSI driver for corvane's tests and demos. See
// README.md for its flags.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/sample-driver/sample_driver.h"

int main(int argc, char** argv) {
  using namespace corvane::sampledriver;
  SampleDriverOptions options;
  options.record_stdout = true;
  std::string endpoint;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = ParseFlags(args, &options, &endpoint)) {
    std::fprintf(stderr, "sample-driver: %s\n", err.message().c_str());
    return 2;
  }
  // Serve until SIGINT or SIGTERM, then stop cleanly (removing the socket).
  // The signals are blocked before gRPC starts its threads, which inherit
  // the mask, so only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<SampleDriver> driver;
  if (auto err = SampleDriver::Start(endpoint, options, &driver)) {
    std::fprintf(stderr, "sample-driver: %s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "sample-driver: serving %s on unix://%s\n", options.name.c_str(),
               driver->path().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  driver->Stop();
  return 0;
}
