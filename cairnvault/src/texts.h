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
// A guarded module's disk (disk_guard.h): the module's name, its path.
inline constexpr char kModuleMissing[] = "module {} ({}) is missing; is its disk mounted?";
inline constexpr char kModuleForeign[] = "module {} ({}) is not the file system it was; is its disk mounted?";
// The record of the disks' identities, why it cannot be read.
inline constexpr char kDiskRecordDamaged[] = "the record of the backup disks {} is damaged: {}";
// The backup's path as the request names it: what can never be moved aside beside its name.
inline constexpr char kRemovalOfMountPoint[] =
    "{} is a mount point (a file system mounted on its own); it is not removed: unmount it, or remove what "
    "it "
    "holds by hand";
inline constexpr char kRemovalReadOnly[] =
    "{} is read-only (a read-only snapshot, or on a read-only file system); it is not removed: make it "
    "writable (for a btrfs snapshot: btrfs property set PATH ro false) or delete it by hand (btrfs subvolume "
    "delete PATH)";
// The backup's path, the system's error:
inline constexpr char kRemovalNotRenamable[] =
    "{} cannot be renamed within its own directory ({}); it is not removed";
inline constexpr char kModuleReserved[] = "Module name is reserved for the storage node's own use";
inline constexpr char kNameReserved[] = "Backup directory must not use a name reserved for the storage node";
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
// What a step cut short left, settled (by the daemon, and by the queue commands): the backup's path, the row.
inline constexpr char kSettledDropped[] =
    "Settled {} (row {}): its RemoveBackup was cut short before the backup was moved aside; it stays, and is "
    "not queued";
inline constexpr char kSettledWaits[] =
    "Settled {} (row {}): its RemoveBackup was cut short after the backup was moved aside; it waits to be "
    "freed";
inline constexpr char kSettledWaitsAgain[] =
    "Settled {} (row {}): its restore was cut short before the backup went back; it waits to be freed";
inline constexpr char kSettledRestored[] =
    "Settled {} (row {}): its restore was cut short after the backup went back; its removal is undone";
// The entry's path: an older version's removal area entry that no queued removal holds.
inline constexpr char kLogOlderEntryKept[] =
    "Kept {}: an older version's removal area entry that no queued removal holds, left by a crash of that "
    "version! Nothing in it is deleted: its origin file says where its backup came from; put it back or "
    "delete it by hand; see REMOVAL AREA in cairnvault(8)";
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
inline constexpr char kDroppedPlaceGone[] = "its backup is no longer where it waited";
inline constexpr char kDroppedFreedWith[] =
    "it waited inside {}, and was freed with it";  // that backup's path
// After "Unable get insert to queue! error = {}" for a commit that may still be in the queue's log:
inline constexpr char kLogQueuedAfterAll[] =
    "RemoveBackup: the queue holds the removal after all (row {}); answered Success";  // the row's id
inline constexpr char kLogNotQueued[] =
    "RemoveBackup: made sure that the failed insert left no row in the queue; answered Error";
inline constexpr char kLogQueuedUnknown[] =
    "RemoveBackup: unable to tell whether the removal of {}/{} is queued! error = {}; answered Error, and "
    "the backup stays: a row that comes back is dropped at the next start";  // module, dir, why the check
                                                                             // failed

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
// A guarded module's name and the record's path; why it cannot be used (kModuleMissing, kModuleForeign).
inline constexpr char kLogModuleMarked[] =
    "Module {} is a file system of its own: marked with an identity, recorded in {}";
inline constexpr char kLogModuleUnavailable[] =
    "A module's disk is unavailable: {}! Requests on that module are answered with this error and its "
    "removals wait until it is back; see BACKUP AREA in cairnvault(8)";
inline constexpr char kLogModuleBack[] = "Module {} is the file system it was again";
// The record's path, why it cannot be written or read.
inline constexpr char kLogDiskRecordFailed[] =
    "Unable to record the backup disks' identities in {}! error = {}; until they are recorded, a disk that "
    "is not mounted at a start cannot be told from an empty one";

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
inline constexpr char kRestoreThroughLink[] =
    "{} cannot be put back: a link stands in the way (a device link made in its module's place since?); "
    "nothing was moved";  // the backup's path
inline constexpr char kRestoreAccepting[] =
    "{}: its RemoveBackup is still under way (or was cut short: start the daemon to settle it); nothing was "
    "moved";  // the backup's path
// The database's path, why it cannot be looked at.
inline constexpr char kQueueNoDatabase[] =
    "there is no queue database at {} ({}): is database_path right? The daemon makes it at its first start";

// --- Log lines: start-up and the operators' tooling
// The lock file's path, why it cannot be made.
inline constexpr char kLogQueueUnlocked[] =
    "Unable to lock the queue database's lock file {}! error = {}; a second daemon started on this "
    "configuration would not be refused";
// How many module files, the modules directory; why they could not be.
inline constexpr char kLogModuleFilesUpdated[] =
    "Added the line that hides the node's own names from clients to {} rsync module files in {} written by "
    "an older version";
inline constexpr char kLogModuleFilesNotUpdated[] =
    "Unable to bring the rsync module files in {} up to date! error = {}; clients of those written by an "
    "older version may see removed backups waiting to be freed";
// The holder's pid, the queue database's path, the lock file's path.
inline constexpr char kQueueLockHeld[] =
    "another cairnvault (pid {}) works off the queue database {} (it holds {}); this one stops";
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
// --check-config's warning: the key, its path, the disk it lies on.
inline constexpr char kLiesOnGuardedDisk[] =
    "warning: {} {} lies {}: a start while that disk is not mounted finds none of it there; keep it on the "
    "system disk\n";
// --check-config's line for a port key: the key, its value.
inline constexpr char kPortOutOfRange[] = "{} {}: not a port (1-65535)";
// --check-config's lines for the server's name: empty, or not a name the dial can verify (the name, why).
inline constexpr char kHostnameEmpty[] =
    "connection.hostname \"\": empty; it must name the backup server (a host name or an IP address)";
inline constexpr char kHostnameInvalid[] = "connection.hostname \"{}\": {}";
// --check-config's warning about backup_dir's mount: the directory, the missing options ("nosuid",
// "nodev" or "nosuid, nodev").
inline constexpr char kBackupMountUnsafe[] =
    "warning: backup_dir {} lies on a file system mounted without {}: set-user-ID programs and device "
    "files that a client stores in a backup work on this machine; mount the backup disk with nosuid,nodev";

}  // namespace cairnvault::texts
