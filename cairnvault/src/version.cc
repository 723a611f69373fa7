/*
 * Turns the build's version macro into one linkable string.
 */
#include "version.h"

namespace cairnvault {

// External linkage comes from the header's extern; const alone would be internal.
const char kVersion[] = CAIRNVAULT_VERSION;

}  // namespace cairnvault
