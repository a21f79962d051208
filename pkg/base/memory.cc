#include "pkg/base/memory.h"

#include <malloc.h>

namespace corvane::base {

void ReturnFreeMemory() {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its runtime owns the heap; glibc's arenas hold
  // nothing of ours, and trimming them crashed inside glibc there.
  return;
#else
  // Pad 0: keep nothing spare at the top of the main arena either; the
  // next burst asks the system again, which is cheap next to a listing.
  malloc_trim(0);
#endif
}

}  // namespace corvane::base
