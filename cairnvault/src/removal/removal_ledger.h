// The removal ledger: the one code that reads and writes what the node knows of its removals, and the
// model that every part of the removal works by.
//
// The stores
// - The queue table backup_remove_queue (the backup server's side knows it, and its statements stay as
//   they are): one row per accepted removal, with the request's module and dir and when it was queued. The
//   row is the removal: it lives from the acceptance until the backup's space is freed or the removal is
//   undone.
// - The node's record of each row, cairnvault_removals, in the same database: where its backup waits
//   (removal_place.h), its phase and since when, the node's running time when it was queued, its size once
//   measured, and its failures (how many in a row, the last error, when). A row queued by an older version
//   that removed backups at their paths has no record until the worker claims it.
// - cairnvault_removal_hold: whether an operator holds every removal, since when.
// - cairnvault_node_clock: the node's running time (Clock::boot_now), carried across restarts and reboots:
//   a grace period counts the time the node ran, so that no step of the wall clock ends it early or late.
//   The time a machine lay shut down is not counted.
// - The backup itself, beside its name under a hidden one while it waits.
//
// The phases, and who moves a removal on (each move one transaction of this file; a row of an older version
// is unclaimed, with or without a record of its failures, until the worker claims it):
//   accepting -> waiting    RemoveBackup (removal_request.h): the row and its record are committed and
//                           synced before the backup is renamed aside, then marked waiting (`accepted`).
//   waiting -> freeing      the removal worker's `claim`, once the grace period is over and no hold is on;
//                           from then on the backup cannot be restored. A row without a record is claimed
//                           the same way.
//   freeing -> gone         the worker, once the tree is removed and its directory synced (`forget`).
//   waiting -> restoring    `cairnvault queue restore` (`begin_restore`); the backup goes back under its
//                           name, then the row goes (`forget`); a restore that cannot put it back returns
//                           it to waiting (`abandon_restore`).
// What else a removal is follows from these (removal_state.h): in its grace period, due, held, failing.
//
// What a crash (or a power cut) at any step leaves, and how it is settled (removal_recovery.h, before the
// daemon serves, and by every queue command): a removal accepting whose backup is not at its hidden name was
// never renamed and never answered Success: its row goes, and the backup is at its name; one whose backup is
// there waits like any other. A removal freeing goes on where it stopped; its backup gone, it is forgotten.
// A removal restoring whose backup is at its hidden name was not put back: it waits again; one whose backup
// is not there was put back: its row goes.
//
// Every call blocks on SQLite, which may wait out another process's lock (the busy timeout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup_area/removal_place.h"
#include "cairnshared/error.h"
#include "cairnshared/sqlite.h"
#include "cairnshared/storage/db.h"
#include "runtime/clock.h"

namespace cairnvault::ledger {

using Connection = cairnshared::sqlite::Connection;

// Opens the queue database as the node uses it: get_database with a passive checkpoint (an answer never
// waits for another process's readers), and the node's tables made, or taken over from an older version's
// (whose error reads "SQLite migration error: {}"). With `existing`, a database that does not exist is not
// made: every queue command refuses one (a mistyped configuration must not start an empty queue). The
// node's running time starts on `clock` where it was never kept; an older version's removals count their
// grace period from when they were queued, on its wall clock.
cairnshared::Result<Connection> open(const std::string& database_path, const Clock& clock,
                                     bool existing = false);

enum class Phase { unclaimed, accepting, waiting, freeing, restoring };

// One removal: its queue row and what the node knows of it.
struct Removal {
  std::int64_t id = 0;
  std::string module;
  std::string dir;
  std::int64_t queued_at = 0;         // the row's created_at (Unix seconds)
  Phase phase = Phase::unclaimed;     // a row of an older version the worker has not claimed
  std::int64_t phase_since = 0;       // Unix seconds
  std::optional<WaitingPlace> place;  // none: queued by an older version, its backup still at its path
  std::int64_t queued_node_seconds = 0;
  std::optional<std::int64_t> size_bytes;
  std::int64_t failures = 0;  // in a row, since its last success
  std::string last_error;
  std::int64_t failed_at = 0;
};

// The one removal whose row is `id`; nullopt when no such row is queued.
cairnshared::Result<std::optional<Removal>> read(Connection& connection, std::int64_t id);
// The `count` oldest removals (by created_at, then id), oldest first; every one when `count` is none.
cairnshared::Result<std::vector<Removal>> oldest(Connection& connection,
                                                 std::optional<std::int64_t> count = std::nullopt);

// Since when (Unix seconds) an operator holds the removals; nullopt when no one does.
cairnshared::Result<std::optional<std::int64_t>> held_since(Connection& connection);

// The node's running time now, in seconds: the last one kept, and on the same boot the time since.
cairnshared::Result<std::int64_t> node_seconds(Connection& connection, const Clock& clock);
// Keeps the node's running time (a write only when it is a minute old, or on another boot), so that a
// reboot loses at most a minute of it.
cairnshared::Result<void> keep_node_clock(Connection& connection, const Clock& clock);

// The queue in figures, for the metrics and the status line.
struct Summary {
  std::int64_t queued = 0;
  std::optional<std::int64_t> oldest_queued_at;
  std::int64_t failing = 0;        // whose last attempt failed
  std::int64_t waiting_bytes = 0;  // measured, of the backups that wait (neither freed nor being freed)
};
cairnshared::Result<Summary> summary(Connection& connection);

// --- The moves

// For cairnshared::storage::enqueue_removal, in the row's own transaction: the record of a removal being
// accepted, whose backup goes to `place`, at `now` (Unix seconds) and the node's running time on `clock`.
// `place` and `clock` outlive the addition.
cairnshared::storage::RowAddition record_accepting(const WaitingPlace& place, std::int64_t now,
                                                   const Clock& clock);
// The backup went to its place: the removal waits. Not synced on its own: a power cut that undoes it leaves
// a removal accepting whose backup is at its place, which is settled as waiting.
cairnshared::Result<void> accepted(Connection& connection, std::int64_t id, std::int64_t now);

// Claims the removal for freeing at `now`: true when it was waiting (or unclaimed, or freeing already after
// a removal cut short) and no operator holds the removals; false, and nothing changed, when it is no longer
// queued, is being accepted or restored, or a hold is on.
cairnshared::Result<bool> claim(Connection& connection, std::int64_t id, std::int64_t now);
// One more failure in a row of the removal, at `now`, for `why`.
cairnshared::Result<void> fail(Connection& connection, std::int64_t id, const std::string& why,
                               std::int64_t now);
// The removal is over (freed, undone, or nothing there): its row and record go, in one transaction.
cairnshared::Result<void> forget(Connection& connection, std::int64_t id);

// What begin_restore found.
enum class RestoreStart { begun, no_row, unclaimed, accepting, freeing, restoring };
// Marks a waiting removal as being restored. A row of an older version that is unclaimed is forgotten
// outright (its backup never moved): `unclaimed`. Anything else changes nothing.
cairnshared::Result<RestoreStart> begin_restore(Connection& connection, std::int64_t id, std::int64_t now);
// The restore could not put the backup back: it waits again.
cairnshared::Result<void> abandon_restore(Connection& connection, std::int64_t id, std::int64_t now);

// Holds every removal from `now` on (a hold that is on stays as it was), or releases them.
cairnshared::Result<void> hold(Connection& connection, std::int64_t now);
cairnshared::Result<void> release(Connection& connection);

// The removals a step cut short may have left to settle: those accepting or restoring.
cairnshared::Result<std::vector<Removal>> unsettled(Connection& connection);
// An accepting removal settled as waiting (its backup is at its place).
cairnshared::Result<void> settle_waiting(Connection& connection, std::int64_t id, std::int64_t now);

// A removal's backup may wait inside another's: a module (or any directory) removed with removals of its
// own waiting in it. Such a removal waits with the one that holds it: freed with it, or back with it.
// The removal in whose backup `place` lies, if one is queued.
cairnshared::Result<std::optional<Removal>> enclosing(Connection& connection, const WaitingPlace& place);
// The removals whose backups wait inside the backup of the removal at `place`.
cairnshared::Result<std::vector<Removal>> waiting_inside(Connection& connection, const WaitingPlace& place);

// The oldest waiting removal whose backup has no size yet; its size, once measured.
cairnshared::Result<std::optional<Removal>> unmeasured(Connection& connection);
cairnshared::Result<void> set_size(Connection& connection, std::int64_t id, std::int64_t bytes);

}  // namespace cairnvault::ledger
