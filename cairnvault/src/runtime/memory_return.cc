/*
 * Sets three glibc malloc options for the whole process through mallopt.
 */
#include "runtime/memory_return.h"

#include <malloc.h>

namespace cairnvault {

void give_freed_memory_back() {
  ::mallopt(M_MXFAST, 0);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  ::mallopt(M_TOP_PAD, 0);
}

}  // namespace cairnvault
