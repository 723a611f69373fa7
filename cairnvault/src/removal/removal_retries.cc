/*
 * Tracks a growing pause for each failed row; a row with no entry in waiting_ is due at once.
 */
#include "removal/removal_retries.h"

#include <algorithm>
#include <unordered_set>

namespace cairnvault {

bool RemovalRetries::due(std::int64_t id, Clock::Steady::time_point now) const {
  const auto found = waiting_.find(id);
  return found == waiting_.end() || found->second.next <= now;
}

Clock::Steady::duration RemovalRetries::failed(std::int64_t id, Clock::Steady::time_point now) {
  // With spans of 10 s and 35 s, failures in a row pause 10, 20, 35, 35 s: an existing entry is
  // kept and doubled.
  const auto [found, first_failure] = waiting_.try_emplace(id, Waiting{std::min(first_, longest_), now});
  Waiting& row = found->second;
  if (!first_failure) row.pause = std::min(row.pause * 2, longest_);
  row.next = now + row.pause;
  return row.pause;
}

// Needs the whole queue: an id left out loses its pause.
void RemovalRetries::keep_only(std::span<const std::int64_t> queued) {
  const std::unordered_set<std::int64_t> present(queued.begin(), queued.end());
  std::erase_if(waiting_, [&](const auto& entry) { return !present.contains(entry.first); });
}

}  // namespace cairnvault
