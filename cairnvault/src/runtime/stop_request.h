// The process-wide request to stop: made once, when the daemon is told to stop (SIGTERM or SIGINT), and never
// taken back. Long work that can end early between two of its steps asks for it there (the removal of a
// backup tree, between two entries), so that the daemon stops within moments and what is left of the work is
// taken up at the next start. Any thread may ask at any time; asking costs one atomic load.
#pragma once

namespace cairnvault {

void request_stop();
bool stop_requested();

}  // namespace cairnvault
