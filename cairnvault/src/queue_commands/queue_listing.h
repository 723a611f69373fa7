// What `cairnvault queue list` shows: every queued row with when it was queued, its backup's size where the
// worker has measured it, and its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault {

struct ListedRemoval {
  std::int64_t id = 0;
  std::string module;
  std::string dir;
  std::int64_t queued_at = 0;                 // Unix seconds
  std::optional<std::int64_t> size_bytes;     // measured in the removal area
  bool in_area = false;                       // queued with a removal-area entry (not by an older version)
  std::optional<std::int64_t> freeing_since;  // the worker has started to free it
  std::int64_t failures = 0;
  std::string last_error;
};

// Every queued row, oldest first.
cairnshared::Result<std::vector<ListedRemoval>> queued_removals(cairnshared::sqlite::Connection& connection);

// The listing as text: a line about the hold (when `held_since`), a header, one line per row. `grace` and
// `now` (Unix seconds) tell the rows in their grace period; dates are local times.
std::string format_listing(const std::vector<ListedRemoval>& rows, std::optional<std::int64_t> held_since,
                           std::chrono::seconds grace, std::int64_t now);

}  // namespace cairnvault
