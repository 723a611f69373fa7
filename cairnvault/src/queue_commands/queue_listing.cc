#include "queue_commands/queue_listing.h"

#include <fmt/format.h>

#include "runtime/local_time.h"

namespace cairnvault {
namespace {

constexpr char kRows[] =
    "SELECT q.id, q.module, q.path, q.created_at, e.size_bytes, e.entry IS NOT NULL, e.freeing_since, "
    "coalesce(f.failures, 0), coalesce(f.last_error, '') FROM backup_remove_queue q "
    "LEFT JOIN cairnvault_removal_entries e ON e.row_id = q.id "
    "LEFT JOIN cairnvault_removal_failures f ON f.row_id = q.id ORDER BY q.created_at, q.id";

std::string size_text(const ListedRemoval& row) {
  if (!row.size_bytes) return "-";
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(*row.size_bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", *row.size_bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string state(const ListedRemoval& row, bool held, std::chrono::seconds grace, std::int64_t now) {
  if (row.freeing_since) return fmt::format("being freed since {}", local_time_text(*row.freeing_since));
  if (held) return "held";
  if (row.failures > 0) {
    return fmt::format("failing ({} time{}): {}", row.failures, row.failures == 1 ? "" : "s", row.last_error);
  }
  const std::int64_t grace_ends = row.queued_at + grace.count();
  if (grace_ends > now) return fmt::format("in its grace period until {}", local_time_text(grace_ends));
  return "due";
}

}  // namespace

cairnshared::Result<std::vector<ListedRemoval>> queued_removals(cairnshared::sqlite::Connection& connection) {
  auto statement = connection.prepare(kRows);
  if (!statement) return std::unexpected(statement.error());
  std::vector<ListedRemoval> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    ListedRemoval row;
    auto id = statement->column_int64(0);
    auto module = statement->column_text(1);
    auto dir = statement->column_text(2);
    auto queued_at = statement->column_int64(3);
    auto size = statement->column_int64(4);  // NULL until measured: the read fails, the size stays unknown
    auto in_area = statement->column_int64(5);
    auto freeing = statement->column_int64(6);
    auto failures = statement->column_int64(7);
    auto last_error = statement->column_text(8);
    std::optional<cairnshared::Error> failed;
    auto keep = [&failed](const auto& read) {
      if (!read && !failed) failed = read.error();
    };
    keep(id), keep(module), keep(dir), keep(queued_at), keep(in_area), keep(failures), keep(last_error);
    if (failed) return std::unexpected(*failed);
    row.id = *id;
    row.module = std::move(*module);
    row.dir = std::move(*dir);
    row.queued_at = *queued_at;
    if (size) row.size_bytes = *size;
    row.in_area = *in_area != 0;
    if (freeing) row.freeing_since = *freeing;
    row.failures = *failures;
    row.last_error = std::move(*last_error);
    rows.push_back(std::move(row));
  }
}

std::string format_listing(const std::vector<ListedRemoval>& rows, std::optional<std::int64_t> held_since,
                           std::chrono::seconds grace, std::int64_t now) {
  std::string text;
  if (held_since) {
    text += fmt::format("Removals held since {}: nothing is freed until `cairnvault queue release`.\n",
                        local_time_text(*held_since));
  }
  text += fmt::format("{:<8} {:<19}  {:>10}  {:<50} {}\n", "ID", "QUEUED AT", "SIZE", "STATE", "BACKUP");
  for (const ListedRemoval& row : rows) {
    text += fmt::format("{:<8} {:<19}  {:>10}  {:<50} {}/{}\n", row.id, local_time_text(row.queued_at),
                        size_text(row), state(row, held_since.has_value(), grace, now), row.module, row.dir);
  }
  text += fmt::format("{} queued removal{}\n", rows.size(), rows.size() == 1 ? "" : "s");
  return text;
}

}  // namespace cairnvault
