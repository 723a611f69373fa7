#include "removal/removal_freeing.h"

#include <cerrno>

#include <fmt/format.h>

#include "backup_area/paths.h"
#include "backup_area/removal_check.h"
#include "backup_area/removal_place.h"
#include "backup_area/tree_removal.h"
#include "logging/logging.h"
#include "monitoring/node_metrics.h"
#include "removal/queue_figures.h"
#include "removal/queue_health.h"
#include "runtime/file_io.h"
#include "runtime/stop_request.h"
#include "texts.h"

namespace cairnvault {
namespace {

using cairnshared::Result;
using ledger::Connection;
using ledger::Removal;

std::string origin_of(const PassContext& pass, const Removal& removal) {
  return utils::path_text(utils::get_backup_path(pass.backup_dir, removal.module, removal.dir));
}

// The removal's backup as people know it: the path it had, and where it waits.
std::string shown_of(const PassContext& pass, const Removal& removal) {
  if (!removal.place) return origin_of(pass, removal);
  return fmt::format(texts::kBackupInArea, origin_of(pass, removal),
                     shown_waiting_path(pass.backup_dir, *removal.place));
}

std::optional<Connection> reopened(const PassContext& pass) {
  auto connection = ledger::open(pass.database_path, pass.clock);
  if (!connection) {
    logs::main().error(texts::kLogDatabaseUnopenable, connection.error().text);
    queue_health::note_error(pass.database_path, connection.error());
    return std::nullopt;
  }
  return std::move(*connection);
}

// The row goes, with why, when there is nothing it could ever free.
void drop(const PassContext& pass, Connection& connection, const Removal& removal, const std::string& shown,
          std::string_view why) {
  pass.retries.forget(removal.id);
  if (auto forgotten = ledger::forget(connection, removal.id); !forgotten) {
    logs::main().error(texts::kLogRowDeleteFailed, forgotten.error().text);
    queue_health::note_error(pass.database_path, forgotten.error());
    return;
  }
  logs::main().warn(texts::kLogRowDropped, removal.id, shown, why);
  refresh_queue_figures(connection);
}

// The removal stays queued, and waits before it is tried again: the backup is still on disk, and the server
// believes it gone. What failed is kept with it, on `connection` or, when the pass has closed its own, on
// one of its own.
void keep_failing(const PassContext& pass, Connection* connection, const Removal& removal,
                  const std::string& shown, const std::string& why) {
  const auto pause = pass.retries.failed(removal.id, pass.clock.steady_now());
  metrics::removal_failed();
  logs::main().warn(texts::kLogRemovalRetried, shown,
                    std::chrono::duration_cast<std::chrono::seconds>(pause).count());
  std::optional<Connection> own;
  if (connection == nullptr) {
    own = reopened(pass);
    if (!own) return;
    connection = &*own;
  }
  if (ledger::fail(*connection, removal.id, why, pass.clock.wall_seconds()))
    refresh_queue_figures(*connection);
}

// A removal that did not finish: failed, and waiting before it is tried again; or cut short because the
// daemon is stopping, which is no failure: the row stays queued, and the next start takes it up at once.
void unfinished(const PassContext& pass, const Removal& removal, const std::string& shown,
                const cairnshared::Error& error) {
  if (stop_requested()) {
    logs::main().info(texts::kLogRemovalStoppedAt, shown, error.text);
    return;
  }
  logs::main().error(texts::kLogDeleteFailed, error.text);
  keep_failing(pass, nullptr, removal, shown, error.text);
}

// A removal carried out: said, counted, and its row forgotten on a connection of its own.
void carried_out(const PassContext& pass, const Removal& removal, const std::string& shown,
                 std::uint64_t freed) {
  logs::main().info(texts::kLogRemoved, shown);
  metrics::removal_done(pass.clock.wall_now());
  metrics::bytes_removed(freed);
  pass.retries.forget(removal.id);
  // A row that cannot be forgotten now is met again: its backup gone, it is dropped then.
  auto connection = reopened(pass);
  if (!connection) return;
  if (auto forgotten = ledger::forget(*connection, removal.id); !forgotten) {
    logs::main().error(texts::kLogRowDeleteFailed, forgotten.error().text);
    queue_health::note_error(pass.database_path, forgotten.error());
    return;
  }
  // The removals that waited inside it were freed with it.
  if (removal.place) {
    auto inner = ledger::waiting_inside(*connection, *removal.place);
    for (const Removal& freed_with : inner.value_or(std::vector<Removal>{})) {
      drop(pass, *connection, freed_with, shown_of(pass, freed_with),
           fmt::format(texts::kDroppedFreedWith, origin_of(pass, removal)));
    }
  }
  refresh_queue_figures(*connection);
}

// From here on the backup cannot be restored. A hold that came meanwhile, or a restore just before, leaves
// the removal unclaimed, and nothing happens.
bool claimed(const PassContext& pass, Connection& connection, const Removal& removal) {
  auto claim = ledger::claim(connection, removal.id, pass.clock.wall_seconds());
  if (!claim) {
    logs::main().error(texts::kLogQueueReadFailed, claim.error().text);
    queue_health::note_error(pass.database_path, claim.error());
    return false;
  }
  if (*claim && pass.grace && removal.phase == ledger::Phase::waiting) {
    logs::main().info(texts::kLogGraceOver, origin_of(pass, removal), removal.id);
  }
  return *claim;
}

// Whether someone else (a restore) moved the removal on since it was read.
bool moved_on(Connection& connection, const Removal& removal) {
  auto now = ledger::read(connection, removal.id);
  return now && (!*now || (*now)->phase != removal.phase);
}

// Whether the removal's backup waits inside another removal's: it is then looked at again after a pause, as
// a failed one is (without a failure: that removal is freed or restored in its own time).
bool waits_inside_another(const PassContext& pass, Connection& connection, const Removal& removal) {
  auto outer = ledger::enclosing(connection, *removal.place);
  if (!outer || !*outer) return false;
  pass.retries.failed(removal.id, pass.clock.steady_now());
  return true;
}

// A backup moved aside by its acceptance: freed where it waits.
std::optional<Connection> take_aside(const PassContext& pass, Connection connection, const BackupArea& area,
                                     const Removal& removal) {
  const std::string shown = shown_of(pass, removal);
  const WaitingPlace& place = *removal.place;
  auto directory = open_waiting_directory(area, place);
  auto waiting = directory ? is_waiting(directory->get(), place) : std::unexpected(directory.error());
  if (!waiting || !*waiting) {
    // A guarded module not mounted: nothing is touched until it is back.
    if (!waiting && waiting.error().kind == cairnshared::ErrorKind::area_unavailable) return connection;
    // Inside another removal's backup (its module removed with it): it waits with that one.
    if (waits_inside_another(pass, connection, removal)) return connection;
    if (!waiting && waiting.error().code != ENOENT) {
      logs::main().error(texts::kLogQueuedUnresolvable, waiting.error().text);
      keep_failing(pass, &connection, removal, shown, waiting.error().text);
      return connection;
    }
    // Put back by a restore since the removal was read: nothing to say.
    if (waiting && moved_on(connection, removal)) return connection;
    drop(pass, connection, removal, shown, texts::kDroppedPlaceGone);
    return connection;
  }
  if (!claimed(pass, connection, removal)) return connection;
  connection.close();
  logs::main().info(texts::kLogRemoving, shown);
  auto freed = free_waiting(area, directory->get(), place);
  if (!freed) {
    unfinished(pass, removal, shown, freed.error());
  } else {
    carried_out(pass, removal, shown, *freed);
  }
  return std::nullopt;
}

// A row of an older version, whose backup is still at its path: checked as its request was, and its tree
// removed there.
std::optional<Connection> take_in_place(const PassContext& pass, Connection connection,
                                        const cairnshared::Result<BackupArea>& area, const Removal& removal) {
  const std::string named = origin_of(pass, removal);
  auto target =
      area ? find_removal_target(*area, removal.module, removal.dir) : std::unexpected(area.error());
  if (!target) {
    const cairnshared::Error& error = target.error();
    if (error.kind == cairnshared::ErrorKind::area_unavailable) return connection;
    if (error.kind == cairnshared::ErrorKind::outside_backup_area) {
      logs::main().error(texts::kLogQueuedOutside);
      drop(pass, connection, removal, named, texts::kDroppedOutside);
      return connection;
    }
    logs::main().error(texts::kLogQueuedUnresolvable, error.text);
    if (error.kind == cairnshared::ErrorKind::os) {
      // There, but out of reach for now (no permission, a call the system refuses): not gone.
      keep_failing(pass, &connection, removal, named, error.text);
    } else {
      // A location that is refused as it stands will never be removed.
      drop(pass, connection, removal, named, error.text);
    }
    return connection;
  }
  if (!*target) {
    drop(pass, connection, removal, named, texts::kDroppedNothingThere);
    return connection;
  }
  const BackupLocation& location = **target;
  if (!claimed(pass, connection, removal)) return connection;
  connection.close();
  const std::string shown = utils::path_text(location.shown);
  logs::main().info(texts::kLogRemoving, shown);
  // Resolved again now, then removed by descriptors from the parent's: a swap anywhere above or inside can
  // only ever remove what lies beneath the module. Its failures name the entry by its path below backup_dir.
  auto entry = area->open_entry(location);
  auto removed = entry ? remove_tree(entry->parent.get(), entry->name,
                                     fmt::format("{}", fmt::join(location.components, "/")))
                       : std::unexpected(entry.error());
  if (removed) {
    if (auto synced = sync_directory(entry->parent.get()); !synced) removed = std::unexpected(synced.error());
  }
  if (!removed) {
    unfinished(pass, removal, shown, removed.error());
  } else {
    carried_out(pass, removal, shown, *removed);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Connection> take_removal(const PassContext& pass, Connection connection,
                                       const cairnshared::Result<BackupArea>& area, const Removal& removal) {
  if (removal.place) {
    if (!area) {
      const std::string shown = shown_of(pass, removal);
      logs::main().error(texts::kLogQueuedUnresolvable, area.error().text);
      keep_failing(pass, &connection, removal, shown, area.error().text);
      return connection;
    }
    return take_aside(pass, std::move(connection), *area, removal);
  }
  return take_in_place(pass, std::move(connection), area, removal);
}

}  // namespace cairnvault
