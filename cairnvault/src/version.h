// The version this build of the daemon reports: on --version, in error reports and in the metrics. It is a
// build setting (CAIRNVAULT_VERSION, the project's version unless the package build passes its changelog's)
// compiled into version.cc alone, so that a build with another version recompiles that one source.
#pragma once

namespace cairnvault {

extern const char kVersion[];

}  // namespace cairnvault
