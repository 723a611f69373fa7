/*
 * Keeps the state of each queued removal in SQLite and moves it from phase to phase. The phase
 * changes are guarded by the phase found in the row, and claiming and starting a restore run in
 * immediate transactions, so that a removal cannot be both freed and restored. Opening a database
 * creates the tables, starts a clock of the node's running time and takes over the records of
 * older tables, in that order. Reads go through one joined query that starts from the queue, so a
 * record whose queue row is gone is not seen by them.
 */
#include "removal/removal_ledger.h"

#include <array>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/node_names.h"

namespace cairnvault::ledger {
namespace {

namespace sqlite = cairnshared::sqlite;
namespace db = cairnshared::storage;
using cairnshared::Result;

// Paths are blobs because they are stored as raw bytes. The columns that may be NULL, and the
// defaults, let a row without a place be recorded with just its id, phase and time. The CHECK on
// the key limits the hold and the clock to one row each.
constexpr std::array<const char*, 3> kSchemas = {
    "CREATE TABLE IF NOT EXISTS cairnvault_removals (\n"
    "   row_id integer primary key,\n"
    "   phase text NOT NULL,\n"
    "   phase_since integer NOT NULL,\n"
    "   directory blob,\n"
    "   hidden text,\n"
    "   home blob,\n"
    "   name blob,\n"
    "   queued_node_seconds integer NOT NULL DEFAULT 0,\n"
    "   size_bytes integer,\n"
    "   failures integer NOT NULL DEFAULT 0,\n"
    "   last_error text NOT NULL DEFAULT '',\n"
    "   failed_at integer NOT NULL DEFAULT 0\n"
    ")",
    "CREATE TABLE IF NOT EXISTS cairnvault_removal_hold (\n"
    "   one integer primary key CHECK (one = 1),\n"
    "   since integer NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS cairnvault_node_clock (\n"
    "   one integer primary key CHECK (one = 1),\n"
    "   boot_id text NOT NULL,\n"
    "   boot_seconds integer NOT NULL,\n"
    "   node_seconds integer NOT NULL\n"
    ")",
};

// Every read of a removal: its queue row, and the node's record of it when there is one.
constexpr char kRemovals[] =
    "SELECT q.id, q.path, q.module, q.created_at, r.phase, r.phase_since, r.directory, r.hidden, r.home, "
    "r.name, r.queued_node_seconds, r.size_bytes, r.failures, r.last_error, r.failed_at "
    "FROM backup_remove_queue q LEFT JOIN cairnvault_removals r ON r.row_id = q.id ";
constexpr char kById[] = "WHERE q.id = ?";
constexpr char kOldestFirst[] = "ORDER BY q.created_at, q.id LIMIT ?";
// These are the two phases that kWaitAgain can bring back to waiting.
constexpr char kUnsettled[] = "WHERE r.phase IN ('accepting', 'restoring') ORDER BY q.id";
constexpr char kUnmeasured[] =
    "WHERE r.phase = 'waiting' AND r.size_bytes IS NULL AND r.directory IS NOT NULL "
    "ORDER BY q.created_at, q.id LIMIT 1";

// Where a removal's backup came from, as a whole: the directory it goes back to, and its name there.
constexpr char kAtHome[] = "WHERE r.home = ? AND r.name = ? AND r.hidden IS NOT NULL";
// The first parameter is the path itself, the other two the path with a slash after it. Comparing
// a prefix by substr takes % and _ as ordinary bytes, which LIKE would not.
constexpr char kInside[] =
    "WHERE r.hidden IS NOT NULL AND (r.directory = ? OR substr(r.directory, 1, length(?)) = ?)";
constexpr char kRecordAccepting[] =
    "INSERT INTO cairnvault_removals (row_id, phase, phase_since, directory, hidden, home, name, "
    "queued_node_seconds) VALUES (?, 'accepting', ?, ?, ?, ?, ?, ?)";
// The phase test makes this a no-op for a removal that is waiting already or has been claimed for
// freeing.
constexpr char kWaitAgain[] =
    "UPDATE cairnvault_removals SET phase = 'waiting', phase_since = ? "
    "WHERE row_id = ? AND phase IN ('accepting', 'restoring')";
// Freeing is among the accepted phases so that a removal that failed half-way can be claimed
// again; the CASE then keeps the time of the first claim. Accepting and restoring are left out,
// since the backup is being moved in them.
constexpr char kClaimRecorded[] =
    "UPDATE cairnvault_removals SET phase = 'freeing', "
    "phase_since = CASE phase WHEN 'freeing' THEN phase_since ELSE ? END "
    "WHERE row_id = ? AND phase IN ('unclaimed', 'waiting', 'freeing') AND EXISTS (SELECT 1 FROM "
    "backup_remove_queue "
    "WHERE id = row_id) AND NOT EXISTS (SELECT 1 FROM cairnvault_removal_hold)";
// A row of an older version has no record: its claim is the record.
constexpr char kClaimUnrecorded[] =
    "INSERT INTO cairnvault_removals (row_id, phase, phase_since) SELECT id, 'freeing', ? "
    "FROM backup_remove_queue WHERE id = ? AND NOT EXISTS (SELECT 1 FROM cairnvault_removals WHERE row_id = "
    "id) AND NOT EXISTS (SELECT 1 FROM cairnvault_removal_hold)";
// A row of an older version that fails before it is claimed gets a record of its own, unclaimed.
constexpr char kFail[] =
    "INSERT INTO cairnvault_removals (row_id, phase, phase_since, failures, last_error, failed_at) "
    "SELECT id, 'unclaimed', ?2, 1, ?1, ?2 FROM backup_remove_queue WHERE id = ?3 "
    "ON CONFLICT (row_id) DO UPDATE SET failures = failures + 1, last_error = excluded.last_error, "
    "failed_at = excluded.failed_at";
constexpr char kForgetRecord[] = "DELETE FROM cairnvault_removals WHERE row_id = ?";
// A removal can start to be restored from waiting alone; once it is freeing, this matches nothing.
constexpr char kBeginRestore[] =
    "UPDATE cairnvault_removals SET phase = 'restoring', phase_since = ? WHERE row_id = ? AND phase = "
    "'waiting'";
constexpr char kSetSize[] = "UPDATE cairnvault_removals SET size_bytes = ? WHERE row_id = ?";

constexpr char kHeldSince[] = "SELECT since FROM cairnvault_removal_hold";
// A second hold conflicts with the one row and is ignored, so the time of the first stays.
constexpr char kHold[] = "INSERT OR IGNORE INTO cairnvault_removal_hold (one, since) VALUES (1, ?)";
constexpr char kRelease[] = "DELETE FROM cairnvault_removal_hold";

// A row without a record has NULL failures and adds nothing to either sum. Failures of 0, 3 and
// NULL count as one failing removal. The CASE has no ELSE, so the sizes of other phases become
// NULL and are skipped.
constexpr char kSummary[] =
    "SELECT count(*), min(q.created_at), coalesce(sum(r.failures > 0), 0), "
    "coalesce(sum(CASE WHEN r.phase IN ('accepting', 'waiting') THEN r.size_bytes END), 0) "
    "FROM backup_remove_queue q LEFT JOIN cairnvault_removals r ON r.row_id = q.id";

constexpr char kNodeClock[] = "SELECT boot_id, boot_seconds, node_seconds FROM cairnvault_node_clock";
constexpr char kStartNodeClock[] =
    "INSERT OR IGNORE INTO cairnvault_node_clock (one, boot_id, boot_seconds, node_seconds) VALUES (1, ?, ?, "
    "0)";
// Needs no WHERE, as the table holds at most one row.
constexpr char kKeepNodeClock[] =
    "UPDATE cairnvault_node_clock SET boot_id = ?, boot_seconds = ?, node_seconds = ?";
// How old the kept running time may grow before it is kept again: what a reboot may lose of it.
constexpr std::int64_t kNodeClockKeptEvery = 60;

// The records of an older version, which moved backups into the entries of a removal area.
constexpr char kOlderTables[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('cairnvault_removal_entries', "
    "'cairnvault_removal_failures')";
// The inner join leaves out entries whose row is no longer queued.
constexpr char kOlderEntries[] =
    "SELECT e.row_id, e.entry, e.size_bytes, e.freeing_since, q.module, q.path, q.created_at "
    "FROM cairnvault_removal_entries e JOIN backup_remove_queue q ON q.id = e.row_id";
// The parameters skip the hidden name, which is the same text for every entry taken over.
constexpr char kTakeOverEntry[] =
    "INSERT OR REPLACE INTO cairnvault_removals (row_id, phase, phase_since, directory, hidden, home, name, "
    "queued_node_seconds, size_bytes) VALUES (?, ?, ?, ?, 'backup', ?, ?, ?, ?)";
// Updates records that exist, so it has to run after the entries have been turned into records.
constexpr char kTakeOverFailures[] =
    "UPDATE cairnvault_removals SET failures = f.failures, last_error = f.last_error, failed_at = "
    "f.failed_at "
    "FROM cairnvault_removal_failures f WHERE f.row_id = cairnvault_removals.row_id";
constexpr char kDropOlderTables[] =
    "DROP TABLE IF EXISTS cairnvault_removal_entries; DROP TABLE IF EXISTS cairnvault_removal_failures;";

// These words are what the table stores, and the SQL above spells them out as literals: changing
// one here means changing it there and in existing databases.
const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::accepting:
      return "accepting";
    case Phase::waiting:
      return "waiting";
    case Phase::freeing:
      return "freeing";
    case Phase::restoring:
      return "restoring";
    case Phase::unclaimed:
      break;
  }
  return "unclaimed";
}

// Searches the names given by phase_name, so the two cannot disagree. A new phase has to be added
// to this list as well, or rows that carry it can no longer be read.
std::optional<Phase> phase_named(std::string_view name) {
  for (Phase phase : {Phase::unclaimed, Phase::accepting, Phase::waiting, Phase::freeing, Phase::restoring}) {
    if (name == phase_name(phase)) return phase;
  }
  return std::nullopt;
}

// Components never hold "/": joined by it, they are stored as the bytes they are.
std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

// The reverse of joined: "a/b" gives a and b, with start going from 0 to 2 and then to 4, past the
// end. An empty path gives no components.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// IMMEDIATE takes the write lock before the body runs, so nothing another connection writes can
// come between the body's reads and its changes. A failed COMMIT is rolled back like a failed
// body, and the error returned is the first one, not the rollback's. SQLite does not nest BEGIN,
// so the body must not call a function that uses this itself.
Result<void> in_transaction(Connection& connection, const std::function<Result<void>()>& body) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE;"); !begun) return begun;
  auto done = body();
  if (done) done = connection.execute("COMMIT;");
  if (!done) (void)connection.execute("ROLLBACK;");
  return done;
}

// Gives the number of changed rows, which claim needs to tell whether a guarded statement matched.
Result<std::int64_t> change(Connection& connection, Result<sqlite::Statement> statement) {
  return sqlite::run_change(connection, std::move(statement));
}

// For callers that do not care whether a row matched: a guarded update that changed nothing is a
// success here.
Result<void> changed(Connection& connection, Result<sqlite::Statement> statement) {
  auto rows = change(connection, std::move(statement));
  if (!rows) return std::unexpected(rows.error());
  return {};
}

// The first error of several reads.
class Reads {
 public:
  template <class T>
  Reads& operator<<(const Result<T>& read) {
    // Later errors are ignored, so the one reported belongs to the leftmost failed read.
    if (!read && !failed_) failed_ = read.error();
    return *this;
  }
  const std::optional<cairnshared::Error>& failed() const { return failed_; }

 private:
  std::optional<cairnshared::Error> failed_;
};

// The column numbers follow the select list of kRemovals, so a column added there in the middle
// shifts those after it. The columns from 4 on come from the LEFT JOIN and are NULL for a row
// without a record, hence the optional reads.
Result<Removal> removal_of(const sqlite::Statement& row) {
  auto id = row.column_int64(0);
  auto dir = row.column_text(1);
  auto module = row.column_text(2);
  auto queued_at = row.column_int64(3);
  auto phase = row.column_optional_text(4);
  auto since = row.column_optional_int64(5);
  auto directory = row.column_optional_blob(6);
  auto hidden = row.column_optional_text(7);
  auto home = row.column_optional_blob(8);
  auto name = row.column_optional_blob(9);
  auto node = row.column_optional_int64(10);
  auto size = row.column_optional_int64(11);
  auto failures = row.column_optional_int64(12);
  auto last_error = row.column_optional_text(13);
  auto failed_at = row.column_optional_int64(14);
  Reads reads;
  reads << id << module << dir << queued_at << phase << since << directory << hidden << home << name << node
        << size << failures << last_error << failed_at;
  // Has to come before the values are taken out below, since dereferencing a failed Result is
  // undefined.
  if (reads.failed()) return std::unexpected(*reads.failed());
  Removal removal;
  removal.id = *id;
  removal.module = std::move(*module);
  removal.dir = std::move(*dir);
  removal.queued_at = *queued_at;
  // The phase column is NOT NULL in its table, so a NULL here means that the join found no record;
  // the other fields keep their defaults.
  if (!*phase) return removal;  // a row of an older version, unclaimed
  const auto known = phase_named(**phase);
  // A phase that is not known fails the read rather than being taken for unclaimed, which would
  // let the removal be handled as one without a record.
  if (!known) return cairnshared::fail(fmt::format("unknown removal phase {} of row {}", **phase, *id));
  removal.phase = *known;
  removal.phase_since = since->value_or(0);
  // The place is set when all four parts are there. Records made by claiming or failing a row
  // without one have NULLs here, and the removal then has no place.
  if (*directory && *hidden && *home && *name) {
    removal.place = WaitingPlace{split(**directory), std::move(**hidden), split(**home), std::move(**name)};
  }
  removal.queued_node_seconds = node->value_or(0);
  removal.size_bytes = *size;
  removal.failures = failures->value_or(0);
  removal.last_error = last_error->value_or("");
  removal.failed_at = failed_at->value_or(0);
  return removal;
}

// Takes the Result of preparing, so callers can pass it on unchecked. One unreadable row fails the
// whole list; no partial list is returned.
Result<std::vector<Removal>> removals(Result<sqlite::Statement> statement) {
  if (!statement) return std::unexpected(statement.error());
  std::vector<Removal> found;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return found;
    auto removal = removal_of(*statement);
    if (!removal) return std::unexpected(removal.error());
    found.push_back(std::move(*removal));
  }
}

std::string removals_where(std::string_view condition) {
  return fmt::format("{}{}", kRemovals, condition);
}

// The running time as last written, with the boot and the seconds since boot at which that was
// done.
struct KeptClock {
  std::string boot_id;
  std::int64_t boot_seconds = 0;
  std::int64_t node_seconds = 0;
};

Result<std::optional<KeptClock>> kept_clock(Connection& connection) {
  auto statement = connection.prepare(kNodeClock);
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  auto boot = statement->column_text(0);
  auto boot_seconds = statement->column_int64(1);
  auto node = statement->column_int64(2);
  Reads reads;
  reads << boot << boot_seconds << node;
  if (reads.failed()) return std::unexpected(*reads.failed());
  return KeptClock{std::move(*boot), *boot_seconds, *node};
}

// Cuts fractions of a second off, so times since boot are compared in whole seconds.
std::int64_t boot_seconds(const Clock::Boot& boot) {
  return std::chrono::duration_cast<std::chrono::seconds>(boot.since).count();
}

// The running time now from what was kept: on the same boot, what it was then and the time since; on
// another one (or where the time since boot went back), what it was then.
std::int64_t running_time(const KeptClock& kept, const Clock::Boot& boot) {
  const std::int64_t since_boot = boot_seconds(boot);
  // With 1000 kept at 200 seconds after boot, 260 seconds on the same boot gives 1060. On another
  // boot the result stays 1000 until keep_node_clock writes a new base, so time spent switched off
  // does not count.
  if (kept.boot_id != boot.id || since_boot < kept.boot_seconds) return kept.node_seconds;
  return kept.node_seconds + (since_boot - kept.boot_seconds);
}

// Called at each open, and does nothing once a clock is kept. Should another connection insert the
// row after the read, the INSERT OR IGNORE leaves that one in place.
Result<void> start_node_clock(Connection& connection, const Clock& clock) {
  auto kept = kept_clock(connection);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return {};
  const Clock::Boot boot = clock.boot_now();
  return changed(connection, sqlite::prepare_bound(connection, kStartNodeClock, boot.id, boot_seconds(boot)));
}

// An older version's records taken over, once: each entry of its removal area becomes the place of its
// row's backup, which goes back to the directory its module and dir name; its grace period counts from when
// it was queued, on the wall clock.
Result<void> take_over_older_records(Connection& connection, const Clock& clock) {
  auto tables = sqlite::run_count(connection.prepare(kOlderTables));
  if (!tables) return std::unexpected(tables.error());
  // The usual case once the older tables have been dropped.
  if (*tables == 0) return {};
  return in_transaction(connection, [&]() -> Result<void> {
    // The clock was started before this is called, so there is a kept time to read; on a database
    // that had none it is about 0.
    auto node_now = node_seconds(connection, clock);
    if (!node_now) return std::unexpected(node_now.error());
    const std::int64_t now = clock.wall_seconds();
    // The entries are read from one older table and the failures from the other, so both have to
    // exist.
    if (*tables == 2) {
      auto statement = connection.prepare(kOlderEntries);
      if (!statement) return std::unexpected(statement.error());
      for (;;) {
        auto step = statement->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        auto row_id = statement->column_int64(0);
        auto entry = statement->column_text(1);
        auto size = statement->column_optional_int64(2);
        auto freeing_since = statement->column_optional_int64(3);
        auto module = statement->column_text(4);
        auto path = statement->column_text(5);
        auto queued_at = statement->column_int64(6);
        Reads reads;
        reads << row_id << entry << size << freeing_since << module << path << queued_at;
        if (reads.failed()) return std::unexpected(*reads.failed());
        // Where it came from, as its request named it; a text that names no place below backup_dir has
        // no home, and is not put back.
        auto origin = normalised_components(fmt::format("{}/{}", *module, *path));
        std::vector<std::string> home = origin.value_or(std::vector<std::string>{});
        std::string name;
        // The last component is the backup's name and the rest its home: mod, a and b give the
        // home mod/a and the name b.
        if (!home.empty()) {
          name = home.back();
          home.pop_back();
        }
        const std::string directory = joined({kNodeDirName, *entry});
        const std::string home_path = joined(home);
        // An entry that was being freed stays so, with its old start time, and can be claimed
        // again but not restored.
        const char* phase = *freeing_since ? "freeing" : "waiting";
        // Puts the wait so far into running time. With the running time at 0, now at 5000 and the
        // row queued at 2000, this is -3000, so 3000 seconds have already passed; a negative value
        // is expected here. A queue time in the future counts as no wait.
        const std::int64_t queued_node = *node_now - std::max<std::int64_t>(0, now - *queued_at);
        if (auto taken = changed(
                connection,
                sqlite::prepare_bound(connection, kTakeOverEntry, *row_id, std::string_view(phase),
                                      freeing_since->value_or(now), sqlite::Blob{directory},
                                      sqlite::Blob{home_path}, sqlite::Blob{name}, queued_node, *size));
            !taken) {
          return taken;
        }
      }
      if (auto failures = connection.execute(kTakeOverFailures); !failures) return failures;
    }
    // Dropped in the same transaction as the records are written: after a failure the older tables
    // are still there, and the next open starts over.
    return connection.execute(kDropOlderTables);
  });
}

// The order matters: taking over older records writes to the tables made here and reads the clock
// started here.
Result<void> made_tables(Connection& connection, const Clock& clock) {
  for (const char* schema : kSchemas) {
    if (auto made = connection.execute(schema); !made) return made;
  }
  if (auto started = start_node_clock(connection, clock); !started) return started;
  return take_over_older_records(connection, clock);
}

}  // namespace

// The tables are checked at every open, which changes nothing when they exist. A failure there is
// returned in place of the connection.
Result<Connection> open(const std::string& database_path, const Clock& clock, bool existing) {
  auto connection = db::get_database(database_path, db::OpenCheckpoint::passive, existing);
  if (!connection) return connection;
  if (auto made = made_tables(*connection, clock); !made) {
    const cairnshared::Error& error = made.error();
    // The text gets a prefix, while kind and code stay, so callers can still tell errors apart by
    // them.
    return std::unexpected(
        cairnshared::Error{error.kind, fmt::format("SQLite migration error: {}", error.text), error.code});
  }
  return connection;
}

// Gives nullopt for an id that is not queued, even if a record for it were left.
Result<std::optional<Removal>> read(Connection& connection, std::int64_t id) {
  auto found = removals(sqlite::prepare_bound(connection, removals_where(kById), id));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

Result<std::vector<Removal>> oldest(Connection& connection, std::optional<std::int64_t> count) {
  // SQLite takes a negative LIMIT as no limit, so without a count the whole queue is returned.
  return removals(sqlite::prepare_bound(connection, removals_where(kOldestFirst), count.value_or(-1)));
}

Result<std::optional<std::int64_t>> held_since(Connection& connection) {
  auto statement = connection.prepare(kHeldSince);
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  return statement->column_int64(0);
}

// Gives 0 when no clock has been started. The value is worked out from the kept row and the time
// since boot; nothing is written.
Result<std::int64_t> node_seconds(Connection& connection, const Clock& clock) {
  auto kept = kept_clock(connection);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return 0;
  return running_time(**kept, clock.boot_now());
}

Result<void> keep_node_clock(Connection& connection, const Clock& clock) {
  auto kept = kept_clock(connection);
  if (!kept) return std::unexpected(kept.error());
  const Clock::Boot boot = clock.boot_now();
  // Saves a write while the kept value is fresh: kept at 200 seconds after boot, it is left alone
  // at 259 and written at 260. Another boot, or a time since boot that went back, falls through to
  // the write and so gets a new base.
  if (*kept && (*kept)->boot_id == boot.id && boot_seconds(boot) >= (*kept)->boot_seconds &&
      boot_seconds(boot) - (*kept)->boot_seconds < kNodeClockKeptEvery) {
    return {};
  }
  const std::int64_t node = *kept ? running_time(**kept, boot) : 0;
  if (!*kept) return start_node_clock(connection, clock);
  // The running time and the boot it is measured from are replaced together; a new base with the
  // old running time would lose or repeat time.
  return changed(connection,
                 sqlite::prepare_bound(connection, kKeepNodeClock, boot.id, boot_seconds(boot), node));
}

// Aggregates without GROUP BY yield one row even for an empty queue, so whether the step found a
// row is not tested. The oldest time is NULL then, and is read as optional.
Result<Summary> summary(Connection& connection) {
  auto statement = connection.prepare(kSummary);
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  auto queued = statement->column_int64(0);
  auto oldest_queued = statement->column_optional_int64(1);
  auto failing = statement->column_int64(2);
  auto waiting_bytes = statement->column_int64(3);
  Reads reads;
  reads << queued << oldest_queued << failing << waiting_bytes;
  if (reads.failed()) return std::unexpected(*reads.failed());
  return Summary{*queued, *oldest_queued, *failing, *waiting_bytes};
}

cairnshared::storage::RowAddition record_accepting(const WaitingPlace& place, std::int64_t now,
                                                   const Clock& clock) {
  // The place and the clock are captured by reference, so both must outlive the returned function;
  // the time is copied. The function uses the connection and row id it is called with, and notes
  // the running time at which the row was queued.
  return [&place, now, &clock](Connection& connection, std::int64_t id) -> Result<void> {
    auto node = node_seconds(connection, clock);
    if (!node) return std::unexpected(node.error());
    const std::string directory = joined(place.directory);
    const std::string home = joined(place.home);
    return changed(connection,
                   sqlite::prepare_bound(connection, kRecordAccepting, id, now, sqlite::Blob{directory},
                                         place.hidden, sqlite::Blob{home}, sqlite::Blob{place.name}, *node));
  };
}

// Call it outside a transaction, as SQLite refuses to change the synchronous setting within one.
Result<void> accepted(Connection& connection, std::int64_t id, std::int64_t now) {
  // Left to the next synced commit (or settled after a power cut): the answer does not wait for a sync.
  if (auto unsynced = connection.execute("PRAGMA synchronous = NORMAL;"); !unsynced) return unsynced;
  auto waiting = changed(connection, sqlite::prepare_bound(connection, kWaitAgain, now, id));
  // Full syncing is switched back on even if the update failed, because the setting belongs to the
  // connection and would weaken its later commits. When both fail, the update's error is the one
  // returned.
  if (auto synced = connection.execute("PRAGMA synchronous = FULL;"); !synced && waiting) return synced;
  return waiting;
}

Result<void> wait_again(Connection& connection, std::int64_t id, std::int64_t now) {
  return changed(connection, sqlite::prepare_bound(connection, kWaitAgain, now, id));
}

// Tries the recorded removal first, then the row without a record. False without an error means
// that the removal is held, no longer queued, or being accepted or restored.
Result<bool> claim(Connection& connection, std::int64_t id, std::int64_t now) {
  bool claimed = false;
  auto done = in_transaction(connection, [&]() -> Result<void> {
    auto recorded = change(connection, sqlite::prepare_bound(connection, kClaimRecorded, now, id));
    if (!recorded) return std::unexpected(recorded.error());
    // The row id is the primary key, so at most one row changes. A removal already in freeing
    // counts too, which makes a repeated claim succeed.
    if (*recorded == 1) {
      claimed = true;
      return {};
    }
    // When the first statement was stopped by a hold, a missing queue row or the phase, this one
    // inserts nothing either: it tests the hold and the queue itself, and that no record exists.
    auto unrecorded = change(connection, sqlite::prepare_bound(connection, kClaimUnrecorded, now, id));
    if (!unrecorded) return std::unexpected(unrecorded.error());
    claimed = *unrecorded == 1;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return claimed;
}

// The parameters of kFail are numbered, so the binding order is error, time, id. It selects from
// the queue, so a row that has left it gets no record. A recorded removal keeps its phase and adds
// 1 to its failures.
Result<void> fail(Connection& connection, std::int64_t id, const std::string& why, std::int64_t now) {
  return changed(connection, sqlite::prepare_bound(connection, kFail, why, now, id));
}

// Both deletes commit together. A record left behind would be joined to a later queue row that was
// given the same id.
Result<void> forget(Connection& connection, std::int64_t id) {
  return in_transaction(connection, [&]() -> Result<void> {
    if (auto deleted = db::delete_from_queue(connection, id); !deleted)
      return std::unexpected(deleted.error());
    return changed(connection, sqlite::prepare_bound(connection, kForgetRecord, id));
  });
}

// The phase is read and changed under one write lock, so either a claim or the restore comes
// first, and the other sees its result. Apart from a row that is not queued, the phase found
// decides the answer.
Result<RestoreStart> begin_restore(Connection& connection, std::int64_t id, std::int64_t now) {
  RestoreStart start = RestoreStart::no_row;
  auto done = in_transaction(connection, [&]() -> Result<void> {
    auto removal = read(connection, id);
    if (!removal) return std::unexpected(removal.error());
    if (!*removal) return {};
    switch ((*removal)->phase) {
      case Phase::unclaimed:
        // An unclaimed removal has no move to undo, so its queue row and the record it may have
        // from an earlier failure are simply deleted.
        start = RestoreStart::unclaimed;
        if (auto deleted = db::delete_from_queue(connection, id); !deleted) {
          return std::unexpected(deleted.error());
        }
        return changed(connection, sqlite::prepare_bound(connection, kForgetRecord, id));
      case Phase::accepting:
        start = RestoreStart::accepting;
        return {};
      case Phase::freeing:
        start = RestoreStart::freeing;
        return {};
      case Phase::restoring:
        start = RestoreStart::restoring;
        return {};
      case Phase::waiting:
        // Only this case leaves a restore under way; it ends with the removal forgotten or with
        // abandon_restore putting it back to waiting.
        start = RestoreStart::begun;
        return changed(connection, sqlite::prepare_bound(connection, kBeginRestore, now, id));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return start;
}

// Does nothing if the removal has left the restoring and accepting phases meanwhile, and reports
// success.
Result<void> abandon_restore(Connection& connection, std::int64_t id, std::int64_t now) {
  return wait_again(connection, id, now);
}

Result<void> hold(Connection& connection, std::int64_t now) {
  return changed(connection, sqlite::prepare_bound(connection, kHold, now));
}

Result<void> release(Connection& connection) {
  return changed(connection, connection.prepare(kRelease));
}

// Lists removals whose move was begun but not recorded as ended, for instance when the process
// stopped in between.
Result<std::vector<Removal>> unsettled(Connection& connection) {
  return removals(connection.prepare(removals_where(kUnsettled)));
}

Result<void> settle_waiting(Connection& connection, std::int64_t id, std::int64_t now) {
  return wait_again(connection, id, now);
}

// Looks for a removal whose original location is the waiting directory or one above it, from the
// innermost outwards. For a/b/c it tries c in a/b, then b in a, then a at the top, and returns the
// first found.
Result<std::optional<Removal>> enclosing(Connection& connection, const WaitingPlace& place) {
  for (std::size_t depth = place.directory.size(); depth > 0; --depth) {
    const std::vector<std::string> home(place.directory.begin(), place.directory.begin() + depth - 1);
    const std::string path = joined(home);
    auto found = removals(sqlite::prepare_bound(connection, removals_where(kAtHome), sqlite::Blob{path},
                                                sqlite::Blob{place.directory[depth - 1]}));
    if (!found) return std::unexpected(found.error());
    if (!found->empty()) return std::move(found->front());
  }
  return std::nullopt;
}

// The opposite of enclosing: finds removals whose waiting directory is this backup's original
// location or lies below it. For mod/a that takes in mod/a and mod/a/x but not mod/ab, because the
// prefix compared ends in a slash.
Result<std::vector<Removal>> waiting_inside(Connection& connection, const WaitingPlace& place) {
  std::vector<std::string> whole = place.home;
  whole.push_back(place.name);
  const std::string path = joined(whole);
  const std::string below = path + "/";
  return removals(sqlite::prepare_bound(connection, removals_where(kInside), sqlite::Blob{path},
                                        sqlite::Blob{below}, sqlite::Blob{below}));
}

// Gives the oldest waiting backup without a size, and gives it again until set_size has stored one
// or its phase has changed.
Result<std::optional<Removal>> unmeasured(Connection& connection) {
  auto found = removals(connection.prepare(removals_where(kUnmeasured)));
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// Does not look at the phase, so a size measured while the removal was being claimed is still
// stored; without a record nothing changes.
Result<void> set_size(Connection& connection, std::int64_t id, std::int64_t bytes) {
  return changed(connection, sqlite::prepare_bound(connection, kSetSize, bytes, id));
}

}  // namespace cairnvault::ledger
