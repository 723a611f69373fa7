// How the process's allocator gives memory back. A big reply (a listing of a million entries) is built on a
// pool thread out of a million small strings, in that thread's own malloc arena; glibc hands memory back
// from such an arena only when a free reaches the arena's top and the top is larger than the trim
// threshold. Small frees parked in fast bins never reach it, and freeing the reply's large buffer raises
// the threshold to twice its size, so without these settings the listing's memory stays with the process
// for good (about 60 MiB after a listing of a million entries).
#pragma once

namespace cairnvault {

// Small chunks are merged as they are freed (no fast bins) and the trim threshold stays at 1 MiB. Call
// before any other thread starts. Measured: no change in request rates.
void give_freed_memory_back();

}  // namespace cairnvault
