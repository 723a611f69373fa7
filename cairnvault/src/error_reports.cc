/*
 * Prints internal errors on standard error under the calling thread's name.
 */
#include "error_reports.h"

#include <pthread.h>

#include <cstdio>

namespace cairnvault::error_reports {

void internal_error(std::string_view message) {
  char name[32] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  // A view need not end in a null byte, so the precision bounds the read.
  std::fprintf(stderr, "thread '%s' %.*s\n", name, static_cast<int>(message.size()), message.data());
}

}  // namespace cairnvault::error_reports
