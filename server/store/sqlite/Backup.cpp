#include "store/sqlite/Backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/sqlite/Connection.h"

namespace qserver {

namespace {

// Writes the whole database of source into the file at path (made empty, mode 0600: it holds the
// clients' names) and leaves it a single file, checked; false with the reason in error.
bool CopyInto(sqlite3* source, const std::string& path, std::string& error) {
    sqlite3* copy = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error);
    if (!copy) {
        error = "cannot open " + path + ": " + error;
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) {
        error = sqlite3_errmsg(copy);
        sqlite3_close(copy);
        return false;
    }
    // All pages in one step: one read transaction, so one consistent snapshot, which in WAL mode
    // never holds up the server's writes. Busy only while another connection recovers the log:
    // tried again for up to 10 s.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 200; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            break;
        }
        sqlite3_sleep(50);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read the database: ") + sqlite3_errstr(rc) + " (" +
                sqlite3_errmsg(copy) + ")";
        sqlite3_close(copy);
        return false;
    }
    // The copy carries the source's WAL mark: back to a rollback journal, so that the file alone
    // is the whole database.
    std::string verdict;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_exec(copy, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(copy, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(check, 0);
        verdict = text ? reinterpret_cast<const char*>(text) : "";
    } else {
        verdict = sqlite3_errmsg(copy);
    }
    sqlite3_finalize(check);
    sqlite3_close(copy);
    if (verdict != "ok") {
        error = "the copy fails its check: " + verdict;
        return false;
    }
    return true;
}

// Flushes the file (or directory) at path to the disk; false with errno set when it could not.
bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced;
}

}  // namespace

bool BackupSqliteDatabase(const std::string& from, const std::string& to, std::string& error) {
    char fromReal[PATH_MAX];
    char toReal[PATH_MAX];
    if (!::realpath(from.c_str(), fromReal)) {
        error = from + ": " + std::strerror(errno);
        return false;
    }
    if (::realpath(to.c_str(), toReal) && std::strcmp(fromReal, toReal) == 0) {
        error = "the backup " + to + " is the database itself";
        return false;
    }
    sqlite3* source = OpenDatabase(from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error);
    if (!source) {
        error = from + ": " + error;
        return false;
    }
    sqlite3_busy_timeout(source, kBusyTimeoutMs);
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const std::string partial = to + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + partial + ": " + std::strerror(errno);
        sqlite3_close(source);
        return false;
    }
    ::close(fd);
    bool ok = CopyInto(source, partial, error);
    sqlite3_close(source);
    if (ok && !SyncPath(partial, O_RDONLY)) {
        error = "cannot sync " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(partial.c_str(), to.c_str()) != 0) {
        error = "cannot rename " + partial + " to " + to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        for (const char* suffix : {"", "-journal"}) {
            ::unlink((partial + suffix).c_str());
        }
        return false;
    }
    if (!SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
        error = "cannot sync the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qserver
