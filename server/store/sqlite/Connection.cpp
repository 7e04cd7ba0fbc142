#include "store/sqlite/Connection.h"

#include <sqlite3.h>

namespace qserver {

sqlite3* OpenDatabase(const std::string& path, int flags, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace qserver
