// The checks of what goes into rsync's files: each field refuses only what rsync would read otherwise.
#include "rsync/rsync_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cairnvault {
namespace {

TEST(RsyncNames, EachFieldRefusesOnlyWhatRsyncMisreads) {
  struct Field {
    const char* name;
    cairnshared::Result<void> (*check)(std::string_view);
    std::vector<std::string> accepted, refused;
  };
  // A module name may have 248 bytes but not 249. The word "global" is refused whatever its case
  // or inner blanks, so "Glo bal" is too, while "globals" passes. A user name must not be empty, a
  // password may be. A blank inside a module name is accepted, but not at either end or doubled.
  const std::vector<Field> fields = {
      {"module",
       check_rsync_module_name,
       {"acme", "a b;c#d=e[f*", ";acme", "caf\u00e9", "a\\b", "globals", "global1", std::string(248, 'm')},
       {"a\nb", "a\tb", "a\x7f", "a\u0085", "a]b", "a%b", " a", "a ", "a  b", "a\\", "#a", "global", "GLOBAL",
        "Glo bal", std::string(249, 'm')}},
      {"user",
       check_rsync_user_name,
       {"u1", "u;1*", "u#1@x", "caf\u00e9"},
       {"", "u\x01", "u 1", "u,1", "u:rw", "u%1%", "#u", "@u", "u\\"}},
      {"password",
       check_rsync_password,
       {"", "\t #:%,@ \\", " pw ", "#pw"},
       {"a\nb", "ab\r", std::string("a\0b", 3)}},
  };
  for (const auto& field : fields) {
    // The message names the field and the text, since one test covers the whole table.
    for (const auto& text : field.accepted)
      EXPECT_TRUE(field.check(text)) << field.name << " '" << text << "'";
    for (const auto& text : field.refused)
      EXPECT_FALSE(field.check(text)) << field.name << " '" << text << "'";
  }
}

}  // namespace
}  // namespace cairnvault
