// BackupSqliteDatabase: the copy of a server's SQLite database (varnet-qserver backup), made
// beside the running server, without a store.
#pragma once

#include <string>

namespace qserver {

// Copies the SQLite database file at from into the file at to with SQLite's online backup API,
// while a server may run on from: it reads one consistent snapshot of the database (committed
// transactions only, those in the write-ahead log included) and needs neither the server's lock
// file nor a write to from, so the server goes on serving meanwhile (in WAL mode a reader does
// not block the writer). The copy is written beside to under a temporary name, checked (quick
// check), synced and then renamed over to, so that to is either the whole backup or left as it
// was. The copy is a single file in rollback-journal mode, ready to be copied into place (restore:
// docs/operations.md). false with the reason in error when it could not be made; from and to
// must differ.
bool BackupSqliteDatabase(const std::string& from, const std::string& to, std::string& error);

}  // namespace qserver
