#include "pkg/base/memory.h"

#include <malloc.h>

namespace corvane::base {

void ReturnFreeMemory() {
  // Pad 0: keep nothing spare at the top of the main arena either; the
  // next burst asks the system again, which is cheap next to a listing.
  malloc_trim(0);
}

}  // namespace corvane::base
