/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers that callers use in
 * place of linked calls. load_curl is the way in: its first call runs open, which looks up the
 * names and then initialises the library, and later calls get the remembered outcome, a failure
 * included.
 */
#include "reporting/curl_library.h"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

namespace cairnvault {
namespace {

// The run-time name of the library this program is built against (libcurl4 on Debian).
constexpr const char* kSoname = "libcurl.so.4";

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

cairnshared::Result<const CurlLibrary*> open() {
  // Static, because callers are handed its address and may keep it for the rest of the process.
  static CurlLibrary curl;
  void* library = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return cairnshared::fail(fmt::format("cannot load libcurl: {}", ::dlerror()));
  decltype(&::curl_global_init) global_init = nullptr;
  // The chain stops at the first missing name, so the dlerror text below describes that one.
  // global_init stays out of the table, as it is needed only here.
  if (!resolve(library, "curl_global_init", global_init) ||
      !resolve(library, "curl_easy_init", curl.easy_init) ||
      !resolve(library, "curl_easy_setopt", curl.easy_setopt) ||
      !resolve(library, "curl_easy_perform", curl.easy_perform) ||
      !resolve(library, "curl_easy_getinfo", curl.easy_getinfo) ||
      !resolve(library, "curl_easy_cleanup", curl.easy_cleanup) ||
      !resolve(library, "curl_slist_append", curl.slist_append) ||
      !resolve(library, "curl_slist_free_all", curl.slist_free_all)) {
    return cairnshared::fail(fmt::format("cannot load libcurl: {}", ::dlerror()));
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return cairnshared::fail(
        fmt::format("cannot load libcurl: initialisation failed ({})", static_cast<int>(code)));
  }
  return &curl;
}

}  // namespace

cairnshared::Result<const CurlLibrary*> load_curl() {
  // Thread-safe once: the first caller loads, the others wait and share its outcome.
  static const cairnshared::Result<const CurlLibrary*> loaded = open();
  return loaded;
}

}  // namespace cairnvault
