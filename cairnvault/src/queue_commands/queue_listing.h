// What `cairnvault queue list` shows: every queued removal with when it was queued, its backup's size once
// measured, and its state (removal_state.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "removal/removal_ledger.h"
#include "removal/removal_state.h"

namespace cairnvault {

// The listing as text: a line about the hold (when `held_since`), a header, one line per removal, oldest
// first. `situation` tells their states; `now` (Unix seconds) when the grace periods under way end; dates are
// local times.
std::string format_listing(const std::vector<ledger::Removal>& removals, const QueueSituation& situation,
                           std::optional<std::int64_t> held_since, std::int64_t now);

}  // namespace cairnvault
