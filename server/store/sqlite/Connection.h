// Connections to an SQLite database, as the store, its checkpoint thread and the backup open them.
#pragma once

#include <string>

struct sqlite3;

namespace qserver {

// How long a statement waits for a lock another connection holds (a report, a backup).
constexpr int kBusyTimeoutMs = 2000;

// Opens a connection to the database at path with flags (SQLITE_OPEN_...); null with error set
// when it cannot. The connection is the caller's to close.
sqlite3* OpenDatabase(const std::string& path, int flags, std::string& error);

// Makes db's statements wait for a lock another connection holds at most timeoutMs (0: not at
// all), looking again after 20 µs, then every 100 µs, then every millisecond. SQLite's own busy
// timeout sleeps a whole millisecond before its first retry: a lock held for a moment (the
// checkpoint thread starting the log again) would cost the server's loop that much.
void WaitWhenBusy(sqlite3* db, int timeoutMs);

}  // namespace qserver
