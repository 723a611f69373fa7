/*
 * Raises the soft descriptor limit and keeps the earlier pair for child processes.
 */
#include "runtime/open_file_limit.h"

#include <sys/resource.h>

namespace cairnvault {
namespace {

rlimit started_with{};
bool raised = false;

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Copied before the change; children are offered it only if setrlimit succeeds.
  started_with = limit;
  limit.rlim_cur = limit.rlim_max;
  raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

const rlimit* open_file_limit_for_children() {
  return raised ? &started_with : nullptr;
}

}  // namespace cairnvault
