// The operator's hold on removals (node_tables.h): while it is on, the removal worker frees nothing, and it
// stays on across restarts until the operator releases it (`cairnvault queue hold` / `release`).
#pragma once

#include <cstdint>
#include <optional>

#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"

namespace cairnvault::removal_hold {

// Since when (Unix seconds) the removals are held; nullopt when they are not.
cairnshared::Result<std::optional<std::int64_t>> held_since(cairnshared::sqlite::Connection& connection);
// Holds them from `now` on; a hold that is on stays as it was.
cairnshared::Result<void> hold(cairnshared::sqlite::Connection& connection, std::int64_t now);
cairnshared::Result<void> release(cairnshared::sqlite::Connection& connection);

}  // namespace cairnvault::removal_hold
