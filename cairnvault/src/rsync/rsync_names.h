// The checks that keep the server's texts from changing what the rsync daemon reads in our module and
// secrets files. The values go into those files as they are (rsync has no quoting), so a text that rsync
// would read differently from what was meant is refused instead of written:
//  - rsync's config parser is line based: a line break adds a line, a trailing "\" joins the next line,
//    values expand %VAR%, section names end at "]" and have their blanks trimmed and runs of blanks folded;
//  - `auth users` is a list split at commas and blanks, where ":" starts options and a leading "@" names a
//    group; an empty list opens the module to everybody;
//  - the secrets file holds "name:password" lines, a line starting with "#" is a comment, and a trailing
//    carriage return is dropped from the password;
//  - a module asked for with a leading "#" is taken by the daemon as a command, so such a module could never
//    be reached;
//  - the section "global" (in any case, blanks ignored) holds the daemon's own settings, not a module.
// A module name must also leave room for its longest file name, "{module}.secret", within the file system's
// limit of 255 bytes.
// Control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F) are refused in module and user names.
#pragma once

#include <string_view>

#include "cairnshared/error.h"

namespace cairnvault {

cairnshared::Result<void> check_rsync_module_name(std::string_view module);
cairnshared::Result<void> check_rsync_user_name(std::string_view username);
cairnshared::Result<void> check_rsync_password(std::string_view password);

}  // namespace cairnvault
