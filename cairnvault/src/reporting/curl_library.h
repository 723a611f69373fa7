// libcurl, loaded when error reporting is switched on instead of at program start.
//
// Linked normally, libcurl brings its whole dependency tree (GnuTLS, Kerberos, LDAP, SSH, HTTP/2, IDN ...)
// into every daemon: about 4 MiB of resident memory that a node without an error-report endpoint never
// uses. Only the few functions the report sender needs are looked up.
#pragma once

#include <curl/curl.h>

#include "cairnshared/error.h"

namespace cairnvault {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and initialises it, once per process; it stays loaded until the process ends. Every call
// returns the same table, or the same error: "cannot load libcurl: {reason}".
cairnshared::Result<const CurlLibrary*> load_curl();

}  // namespace cairnvault
