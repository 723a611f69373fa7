/*
 * Turns ledger rows the caller has already read into a fixed-width table for an operator.
 * format_listing keeps the order given and asks size_text and state_text for the two columns that
 * need a choice. Nothing here reads the database or the clock, so the rows, `situation` and `now`
 * should come from the same moment.
 */
#include "queue_commands/queue_listing.h"

#include <fmt/format.h>

#include "runtime/local_time.h"

namespace cairnvault {
namespace {

std::string size_text(const ledger::Removal& removal) {
  if (!removal.size_bytes) return "-";
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(*removal.size_bytes);
  std::size_t unit = 0;
  // Stops at PiB whatever is left. 1536 bytes divide once and read "1.5 KiB"; 1023 are never
  // divided and print from the stored integer, without a decimal.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", *removal.size_bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string state_text(const ledger::Removal& removal, const QueueSituation& situation, std::int64_t now) {
  switch (state_of(removal, situation)) {
    case RemovalState::failing:
      return fmt::format("failing ({} time{}): {}", removal.failures, removal.failures == 1 ? "" : "s",
                         removal.last_error);
    case RemovalState::accepting:
      return "being accepted";
    case RemovalState::restoring:
      return "being restored";
    case RemovalState::freeing:
      return fmt::format("being freed since {}", local_time_text(removal.phase_since));
    case RemovalState::held:
      return "held";
    case RemovalState::in_grace:
      // With `now` at 1000 and 600 seconds left, the date shown is that of second 1600.
      return fmt::format("in its grace period until {}",
                         local_time_text(now + grace_left(removal, situation)));
    case RemovalState::due:
      break;
  }
  return "due";
}

}  // namespace

std::string format_listing(const std::vector<ledger::Removal>& removals, const QueueSituation& situation,
                           std::optional<std::int64_t> held_since, std::int64_t now) {
  std::string text;
  if (held_since) {
    text += fmt::format("Removals held since {}: nothing is freed until `cairnvault queue release`.\n",
                        local_time_text(*held_since));
  }
  // These widths repeat those of the row format below and must change with them. They are
  // minimums: a long error text pushes BACKUP to the right instead of being cut.
  text += fmt::format("{:<8} {:<19}  {:>10}  {:<50} {}\n", "ID", "QUEUED AT", "SIZE", "STATE", "BACKUP");
  for (const ledger::Removal& removal : removals) {
    text +=
        fmt::format("{:<8} {:<19}  {:>10}  {:<50} {}/{}\n", removal.id, local_time_text(removal.queued_at),
                    size_text(removal), state_text(removal, situation, now), removal.module, removal.dir);
  }
  text += fmt::format("{} queued removal{}\n", removals.size(), removals.size() == 1 ? "" : "s");
  return text;
}

}  // namespace cairnvault
