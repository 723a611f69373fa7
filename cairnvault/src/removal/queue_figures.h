// The queue's figures for the status line and the metrics (its length, its oldest row, the removals failing
// and the bytes waiting), read from the ledger as soon as they change, not only at the worker's next pass.
#pragma once

#include "removal/removal_ledger.h"

namespace cairnvault {

void refresh_queue_figures(ledger::Connection& connection);

}  // namespace cairnvault
