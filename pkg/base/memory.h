// ReturnFreeMemory gives the heap's free pages back to the system.
// Thread-safe: the allocator locks each of its arenas while it trims it.
#pragma once

namespace corvane::base {

// glibc returns freed memory to the system only from the top of an arena;
// what is freed below objects still in use stays resident. After a burst of
// short-lived allocations (a listing of every claim, a stopped controller's
// caches) that leaves megabytes resident that nothing uses. Call this after
// such a burst, not on a hot path: it walks every arena's free chunks.
void ReturnFreeMemory();

}  // namespace corvane::base
