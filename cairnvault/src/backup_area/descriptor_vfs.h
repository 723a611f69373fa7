// An SQLite VFS that reads a database from a file the caller has already opened, for databases that lie in
// a backup.
//
// SQLite opens a database by its path text, and its own VFS first resolves that text to the file's real
// path (/proc/self/fd/N included), so a client who swaps a directory of its backup in between could make it
// read another file. This VFS never resolves anything: it reads from a duplicate of the descriptor that the
// backup-area resolution opened, only reads (no journal, no write-ahead log: a database in WAL mode is read
// as its main file holds it), takes SQLite's usual read locks so that a database being written is "locked"
// rather than read half-written, and refuses every other named file. Unnamed temporary files (sorting, large
// IN lists) go to SQLite's default VFS.
#pragma once

#include <string>

namespace cairnvault::descriptor_vfs {

// The VFS's name for sqlite3_open_v2, registered on first use.
const char* name();

// The file name under which the VFS opens the descriptor `fd` (it reads from its own duplicate; the caller
// keeps and closes `fd`).
std::string file_name(int fd);

}  // namespace cairnvault::descriptor_vfs
