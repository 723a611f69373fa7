// libcurl is loaded only when error reports are switched on. (A file of its own, so that the process starts
// without libcurl whatever the other error-report tests load; those post reports through the loaded library.)
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "reporting/curl_library.h"
#include "reporting/error_reports.h"
#include "runtime/clock.h"

namespace cairnvault {
namespace {

bool curl_is_loaded() {
  void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (library) ::dlclose(library);
  return library != nullptr;
}

TEST(CurlLibrary, LoadedBySettingUpReportsNotBefore) {
  ASSERT_TRUE(error_reports::setup("", real_clock()));
  testing::internal::CaptureStderr();
  error_reports::internal_error("reporting is off");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(curl_is_loaded());

  // Port 9 (discard) on loopback: nothing is sent here, the client only starts.
  ASSERT_TRUE(error_reports::setup("http://key@127.0.0.1:9/1", real_clock()));
  EXPECT_TRUE(curl_is_loaded());
  error_reports::shutdown();

  const auto again = load_curl();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, *load_curl());
}

}  // namespace
}  // namespace cairnvault
