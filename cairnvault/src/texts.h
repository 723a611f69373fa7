// The daemon's own texts that others match on: the error texts of its replies, which the backup server
// shows and tests for, and its log lines, which operators' tools search and alert on. They are part of the
// protocol, so they stay exactly as they are — spelling and grammar included ("doesnt exists", "Unable get
// …") — and a new reply or log text is added here, not written where it is used. Log texts are fmt format
// strings: each {} is filled with the value named beside it.
//
// The texts of the shared library (configuration, queue database, frame decoding) are listed in its own
// headers, and those of the runtime ("background task failed", "channel closed", "stream did not contain
// valid UTF-8") in the contracts of runtime/tasks.h, runtime/channel.h and runtime/process.h, which do not
// depend on the daemon; texts of the system, SQLite and OpenSSL are passed on as they come.
#pragma once

namespace cairnvault::texts {

// --- Replies: where a request's directory is, and what it names
inline constexpr char kNotInBackupDir[] = "Directory is not in the backup dir!";
inline constexpr char kNotInsideBase[] = "Directory is not inside the base one!";  // ListBackup's listed path
inline constexpr char kNulInName[] = "file name contained an unexpected NUL byte";
inline constexpr char kModuleIsLink[] = "Module directory must not be a link";
inline constexpr char kModuleNotPlain[] = "Module name must be a plain name";
inline constexpr char kDirNotRelative[] = "Backup directory must be a relative path";
inline constexpr char kDirWithDots[] = "Backup directory must not contain \"..\"";
inline constexpr char kPathNotUtf8[] = "Unable to convert path buf to str";
inline constexpr char kTreeChanged[] = "the tree changed while it was removed";
inline constexpr char kMountPointNotEntered[] =
    "another file system is mounted here; the removal does not enter it";
inline constexpr char kRemovalStopped[] = "cairnvault is stopping; the removal goes on at its next start";
inline constexpr char kFailedAtPath[] = "{}: {}";  // an entry's path below backup_dir, why it failed
// backup_dir as configured: the disk that holds the backups is not there.
inline constexpr char kAreaMissing[] = "backup_dir {} is missing; is its disk mounted?";
inline constexpr char kAreaForeign[] = "backup_dir {} is not the file system it was; is its disk mounted?";
// The backup's path as the request names it: a module or backup mounted on its own cannot be moved aside.
inline constexpr char kRemovalAcrossFileSystems[] =
    "{} lies on another file system than the removal area (a module or backup mounted on its own); it is "
    "not removed";
inline constexpr char kModuleReserved[] = "Module name is reserved for the storage node's own use";
inline constexpr char kClockBeforeEpoch[] = "the system clock stands before the Unix epoch";

// --- Replies: what rsync's files cannot hold
inline constexpr char kModuleNameUnusable[] = "Module name cannot be used in an rsync module file";
inline constexpr char kModuleNameTooLong[] = "Module name is too long for a file name";
inline constexpr char kUserNameUnusable[] = "User name cannot be used in an rsync module file";
inline constexpr char kPasswordUnusable[] = "Password cannot be used in an rsync secrets file";

// --- Replies: the ACL database
inline constexpr char kAclDatabaseUnopenable[] = "Open SQLite error: unable to open database file";
inline constexpr char kAclOpenError[] = "Open SQLite error: {}";                              // SQLite's text
inline constexpr char kAclReplyTooLarge[] = "ACLs found exceed the reply limit of {} bytes";  // the limit

// --- Connection errors, shown in the ERROR line
inline constexpr char kHandshakeTimedOut[] = "TLS handshake timed out";
inline constexpr char kInvalidSocketAddress[] = "invalid socket address";
inline constexpr char kInvalidPort[] = "invalid port value";
inline constexpr char kNothingResolved[] = "could not resolve to any addresses";
inline constexpr char kInvalidDnsName[] = "invalid dns name";

// --- Why the last connection ended, as the status line shows it, when no error text says why
inline constexpr char kServerClosed[] = "the server closed the connection";
inline constexpr char kLoginRefused[] = "the server refused the log-in";

// --- Log lines: the connection
inline constexpr char kLogConnecting[] = "Starting connect to {} (ip = {})";  // host name, address
inline constexpr char kLogTlsConnecting[] = "TLS connect to {}";              // address
inline constexpr char kLogConnected[] = "connected to {}";                    // address
inline constexpr char kLogConnectionError[] = "ERROR = {}";                   // why the connection ended
inline constexpr char kLogConnectionEnded[] = "an error occurred while processing messages; error = {}";
inline constexpr char kLogAuthFailed[] = "Auth failed! with message = {}";  // the server's text or "<empty>"
inline constexpr char kLogSendFailed[] = "Unable to send packet to server! error = {}";
inline constexpr char kLogReplyNotUtf8[] = "Reply text is not UTF-8, answered with an error: {}";

// --- Log lines: the requests
inline constexpr char kLogDiskInfoFailed[] = "Unable to get disk info! error = {}";
inline constexpr char kLogCountFailed[] = "Unable to count backup! error = {}";
inline constexpr char kLogListFailed[] = "Unable to list backup! error = {}";
inline constexpr char kLogAclFailed[] = "Unable to get ACLs! error = {}";
inline constexpr char kLogEndpointCreateFailed[] = "Unable to create endpoint! error = {}";
inline constexpr char kLogEndpointDeleteFailed[] = "Unable to delete endpoint! error = {}";
inline constexpr char kLogDeviceLinkFailed[] = "Unable create named symlink! error = {}";
inline constexpr char kLogEndpointUndoFailed[] = "Unable to undo a failed endpoint's changes! error = {}";
inline constexpr char kLogProgramStatus[] = "{} status code = {}";  // df or find, its exit status
inline constexpr char kLogProgramError[] = "{} error = {}";         // df or find, why it did not run

// --- Log lines: removals, accepted and carried out
inline constexpr char kLogBackupMissing[] = "RemoveBackup: Backup path doesnt exists!";
inline constexpr char kLogDeleteFailed[] = "Unable to delete backup! error = {}";
inline constexpr char kLogQueueUnopenable[] = "Unable get database for remove queue! error = {}";
inline constexpr char kLogNoTimestamp[] = "Unable get current timestamp! error = {}";
inline constexpr char kLogQueueInsertFailed[] = "Unable get insert to queue! error = {}";
inline constexpr char kLogDatabaseUnopenable[] = "Unable to open database! error = {}";
inline constexpr char kLogQueueReadFailed[] = "Unable to get item from database! error = {}";
inline constexpr char kLogRowDeleteFailed[] = "Unable to remove item from database! error = {}";
inline constexpr char kLogQueuedOutside[] = "Backup path is not inside backup dir!";
inline constexpr char kLogQueuedUnresolvable[] = "is_directory_inside error = {}!";
inline constexpr char kLogRemoving[] = "Removing backup at {}";  // the backup's path
inline constexpr char kLogRemoved[] = "Removed backup at {}";    // the backup's path
// The backup's path, where the removal stopped:
inline constexpr char kLogRemovalStoppedAt[] = "Stopped removing backup at {} ({}); it stays queued";
inline constexpr char kLogRemovalRetried[] =
    "Backup at {} stays queued; tried again in {} s";  // the backup's path, the pause in seconds
// Module, dir, the row's id, the removal area entry's path:
inline constexpr char kLogRemovalAccepted[] =
    "RemoveBackup: {}/{} queued as row {}, moved to {} until its space is freed";
// The backup's path, the removal area entry's path:
inline constexpr char kLogPutBack[] = "Put {} back from the removal area ({}): its removal was never queued";
// The backup's path, the removal area entry's path, why it cannot go back:
inline constexpr char kLogKeptInArea[] =
    "Kept {} in the removal area as {}: it cannot be put back ({})! Nothing in it is deleted; see REMOVAL "
    "AREA in cairnvault(8)";
// Where a backup in the removal area came from, and the entry it is in (the path in "Removing backup at {}"):
inline constexpr char kBackupInArea[] = "{} (in {})";
// The backup's path, the row's id: the worker starts on a backup whose grace period is over.
inline constexpr char kLogGraceOver[] = "The grace period of {} (row {}) is over: its space is freed now";
// Since when (local time): an operator holds the removals (`cairnvault queue hold`).
inline constexpr char kLogRemovalsHeld[] =
    "Removals are held by an operator since {}: nothing is freed until `cairnvault queue release`";
inline constexpr char kLogRemovalsReleased[] = "Removals are no longer held: the worker goes on";
// The row's id, the backup's path, why the row goes:
inline constexpr char kLogRowDropped[] = "Dropped removal row {} of {}: {}";
inline constexpr char kDroppedNothingThere[] = "nothing is there any more";
inline constexpr char kDroppedOutside[] = "its path leads out of the backup area";
inline constexpr char kDroppedEntryGone[] = "its entry is no longer in the removal area";
// After "Unable get insert to queue! error = {}" for a commit that may still be in the queue's log:
inline constexpr char kLogQueuedAfterAll[] =
    "RemoveBackup: the queue holds the removal after all (row {}); answered Success";  // the row's id
inline constexpr char kLogNotQueued[] =
    "RemoveBackup: made sure that the failed insert left no row in the queue; answered Error";
inline constexpr char kLogQueuedUnknown[] =
    "RemoveBackup: unable to tell whether the removal of {}/{} is queued! error = {}; answered Success, "
    "since its row may still come back";  // module, dir, why the check failed

// --- Log lines: the queue database's integrity (once per damage found, and when it is healthy again)
// The queue database's path, then what the check found:
inline constexpr char kLogQueueDamaged[] =
    "Queue database {0} is damaged: {1}! Removals may be refused or left undone until it is replaced: stop "
    "cairnvault, move {0} and its -wal and -shm files aside (or restore all three from a backup), and start "
    "cairnvault again, which begins an empty queue; see QUEUE DATABASE DAMAGE in cairnvault(8)";
inline constexpr char kQueueDamagedReport[] = "queue database {} is damaged: {}";  // the error report's
inline constexpr char kLogQueueHealthy[] = "Queue database {} passed its integrity check again";  // path

// --- Log lines: the backup area's identity (once when it goes, once when it is back)
inline constexpr char kLogAreaUnavailable[] =
    "Backup area unavailable: {}! Requests on backups are answered with this error and no removal is "
    "carried out until it is back; see BACKUP AREA in cairnvault(8)";  // why (kAreaMissing, kAreaForeign)
inline constexpr char kAreaUnavailableReport[] = "backup area unavailable: {}";
inline constexpr char kLogAreaBack[] = "Backup area {} is the file system it was again";  // backup_dir
// backup_dir, the record's path:
inline constexpr char kLogAreaMarked[] = "Backup area {} marked with a new identity, recorded in {}";
inline constexpr char kLogAreaRecorded[] = "Backup area {}: its identity is recorded in {}";
inline constexpr char kLogAreaCheckFailed[] = "Unable to check the backup area {}! error = {}";  // why

// --- The queue commands (cairnvault queue ...): what they did, on standard output, and why not, on
// standard error after "cairnvault queue {command}: "
inline constexpr char kQueueCommandFailed[] = "cairnvault queue {}: {}\n";  // the command, why
inline constexpr char kQueueHeld[] =
    "Removals held: the removal worker frees nothing until `cairnvault queue release`";
inline constexpr char kQueueReleased[] = "Removals released: the removal worker goes on";
inline constexpr char kQueueNoIdentity[] =
    "backup_dir {} has no recorded identity yet: start the daemon once, and it marks it";  // backup_dir
inline constexpr char kRestored[] = "Restored {} (row {})";  // the backup's path, the row's id
inline constexpr char kRestoreCancelled[] =
    "Cancelled the removal of {} (row {}): queued by an older version, its backup was never moved";
inline constexpr char kRestoreNoRow[] = "no queued removal has the id {}";
inline constexpr char kRestoreNameTaken[] =
    "{} is taken (a backup was made again under its name); nothing was moved";  // the backup's path
inline constexpr char kRestoreFreeing[] =
    "{}: its space is being freed, or was freed already; it cannot be restored";
inline constexpr char kRestoreFailed[] = "{} cannot be put back: {}";  // the backup's path, why

// --- Log lines: start-up and the operators' tooling
inline constexpr char kLogConfigError[] = "Error: {}";
// The directory tried, and the system's error.
inline constexpr char kBeneathRefused[] =
    "the system refuses openat2 with RESOLVE_BENEATH beneath {}: {}; a seccomp filter (such as systemd's "
    "RestrictSUIDSGID=yes) or a kernel older than 5.6 stands in the way, and without it no file of the "
    "backup "
    "area can be opened safely";
// The modules and secrets directories, and why.
inline constexpr char kLogRsyncDirectoriesUnmade[] =
    "Unable to create the rsync directories {} and {}! error = {}";
inline constexpr char kLogMetricsWriteFailed[] = "Unable to write metrics file {}! error = {}";  // path, why
// The signal's name (SIGTERM, SIGINT): the one line of a clean stop.
inline constexpr char kLogStopping[] = "Stopping on {}; queued removals go on at the next start";
// --check-config's line for a port key: the key, its value.
inline constexpr char kPortOutOfRange[] = "{} {}: not a port (1-65535)";

}  // namespace cairnvault::texts
