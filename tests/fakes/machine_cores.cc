// A machine with as many cores as CORVANE_FAKE_CORES says, for a program
// linked with -Wl,--wrap=sysconf: every call to sysconf in the program's own
// objects and in the archives linked into it (gRPC's among them) comes here,
// and the number of cores configured and online reads as that number. Unset
// or not a positive number: the machine's own. Affinity and the kernel's
// view are left alone; only what sysconf reports changes.
#include <unistd.h>

#include <cstdlib>

extern "C" long __real_sysconf(int name);

extern "C" long __wrap_sysconf(int name) {
  if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) {
    static const long cores = [] {
      const char* v = std::getenv("CORVANE_FAKE_CORES");
      return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    if (cores > 0) return cores;
  }
  return __real_sysconf(name);
}
