// How the process's allocator gives memory back.
//
// A thread that allocates while another holds an arena gets a malloc arena of its own: the workers, and the
// blocking pool's threads, whose arenas stay for later threads once they end (a mixed load with 16 requests
// in flight made 28). glibc hands memory back from such an arena only when a free leaves the arena's top
// larger than the trim threshold, and even then keeps M_TOP_PAD of it; malloc_trim() does not trim these
// tops at all (only the main arena's), so a trim once the daemon is idle gives little back (measured: 0.7
// of 12 MiB). What each top held at the end of a load stays with the process unless the threshold and the
// pad are small: with a threshold of 1 MiB and the default pad, a minute of mixed requests left an idle
// daemon of 14.3 MiB at 26.6 MiB; capping the arenas instead (M_ARENA_MAX 1 or 2) cost a third of the
// ListBackup rate at 64 in flight.
//
// A big reply (a listing of a million entries) is built on a pool thread out of a million small strings:
// small frees parked in fast bins never reach the top, and freeing the reply's large buffer raises the
// threshold to twice its size unless it is set, so without these settings the listing's memory stays with
// the process for good (about 60 MiB after a listing of a million entries).
#pragma once

namespace cairnvault {

// Small chunks are merged as they are freed (no fast bins), and an arena's top beyond 128 KiB goes back at
// once, none of it kept as padding. Call before any other thread starts. Measured: no change in request
// rates.
void give_freed_memory_back();

}  // namespace cairnvault
