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
inline constexpr char kFailedAtPath[] = "{}: {}";  // an entry's path below backup_dir, why it failed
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

// --- Log lines: start-up and the operators' tooling
inline constexpr char kLogConfigError[] = "Error: {}";
inline constexpr char kLogMetricsWriteFailed[] = "Unable to write metrics file {}! error = {}";  // path, why

}  // namespace cairnvault::texts
