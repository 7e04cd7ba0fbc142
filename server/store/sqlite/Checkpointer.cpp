/*
 * Copies SQLite's write-ahead log into the database on a low-priority thread with its own
 * connection, so that the store's commits need not do it. After each commit a hook hands the log's
 * length to Committed, which wakes Run at intervals of kCheckpointPages; Run calls CatchUp, which
 * restarts a log grown too long and has StartLog make the first commit in it. m_mutex guards the
 * two flags that wake the thread, while m_starting covers the step from the restart to that
 * commit. If the connection cannot be opened, StartCheckpoints leaves the checkpoints to SQLite.
 */
#include "store/sqlite/Checkpointer.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/Log.h"
#include "store/sqlite/Connection.h"

namespace qserver {

SqliteStore::Checkpointer::Checkpointer(const std::string& path) : m_logPath(path + "-wal") {
    // NOMUTEX leaves out SQLite's own locking, so one thread at a time may use m_db: the
    // constructor, then the thread, then the destructor after the join.
    m_db = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, m_error);
    if (!m_db) {
        return;
    }
    WaitWhenBusy(m_db, kRestartWaitMs);
    // A connection finds the log at its first read; a checkpoint before that copies nothing.
    char* message = nullptr;
    if (sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &message) !=
        SQLITE_OK) {
        m_error = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    m_thread = std::thread([this] {
        // Linux keeps a nice value per thread.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
        Run();
    });
}

// The flag is set under the mutex so that Run cannot miss it between testing its condition and
// going to sleep. The join comes before the close because a round in progress still uses m_db.
SqliteStore::Checkpointer::~Checkpointer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    sqlite3_close(m_db);
}

void SqliteStore::Checkpointer::Committed(int pages) {
    // Fewer pages than at the last wake-up mean a restarted log. If kCheckpointPages were 1000, a
    // wake-up at 3000 pages would set m_wakeAt to 4000; a later commit reporting 5 pages is below
    // 3000 and sets it back to 1000.
    if (pages < m_wakeAt - kCheckpointPages) {
        m_wakeAt = kCheckpointPages;  // the log started again
    }
    if (pages < m_wakeAt) {
        return;
    }
    m_wakeAt = pages + kCheckpointPages;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wanted = true;
    }
    m_wake.notify_one();
}

void SqliteStore::Checkpointer::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
        if (m_stopping) {
            return;
        }
        // Cleared before the work, so that a commit during CatchUp sets it again and gets another
        // round. The mutex is free meanwhile, so Committed does not wait for a checkpoint.
        m_wanted = false;
        lock.unlock();
        CatchUp();
        ++m_done;
        lock.lock();
    }
}

void SqliteStore::Checkpointer::CatchUp() {
    int passes = 0;
    int lastLogPages = 0;
    for (;;) {
        int logPages = 0;
        int rc =
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, nullptr);
        // A restart reuses the file without shrinking it, so a log of few pages can still lie in a
        // large file, which only the truncating checkpoint cuts.
        const bool longFile = LogBytes() > kLogBytesKept;
        if (rc == SQLITE_OK && logPages < kRestartPages && !longFile) {
            return;  // the writer starts the log again once a pass found it idle
        }
        if (rc == SQLITE_OK) {
            // The writer kept adding to the log while it was copied. The restart holds it back
            // while it copies what the last pass left and syncs: first passes until one left
            // little.
            ++passes;
            // logPages is the length of the whole log, so its growth since the last pass is what
            // the writer added meanwhile: 9000 and then 9040 pages make 40. The first pass has
            // nothing to compare with and never counts as little.
            const bool little = passes > 1 && logPages - lastLogPages <= kRestartLeftPages;
            lastLogPages = logPages;
            if (!little && passes < kPassesBeforeRestart) {
                continue;
            }
            // Held until StartLog has the write transaction, so that whoever takes m_starting
            // cannot get between the restart and the new log's first commit.
            std::unique_lock<std::mutex> starting(m_starting);
            rc = sqlite3_wal_checkpoint_v2(
                m_db, nullptr, longFile ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                nullptr, nullptr);
            if (rc == SQLITE_OK) {
                StartLog(starting);
                return;
            }
            starting.unlock();
            // After a failed restart the passes are counted afresh; a busy one is tried again
            // after the sleep below.
            passes = 0;
        }
        if (rc != SQLITE_BUSY) {
            Log(LogLevel::Error, "store_error")
                .Add("during", "checkpoint")
                .Add("error", sqlite3_errmsg(m_db));
            return;
        }
        if (Stopping()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

// Called with starting locked, and releases it on success and failure alike. CatchUp ignores the
// result, since a failure only leaves the first commit to the loop.
bool SqliteStore::Checkpointer::StartLog(std::unique_lock<std::mutex>& starting) {
    auto fail = [this, &starting](const char* during) {
        if (starting.owns_lock()) {
            starting.unlock();
        }
        Log(LogLevel::Warn, "store_error")
            .Add("during", during)
            .Add("error", sqlite3_errmsg(m_db))
            .Add("effect", "the loop's next commit starts the log and syncs its header");
        // Rolled back only after the log line, as the ROLLBACK would replace the connection's
        // error message. Autocommit is 0 only while a transaction is open.
        if (sqlite3_get_autocommit(m_db) == 0) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return false;
    };
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("the new log's first commit");
    }
    starting.unlock();
    // Page 1 written as it is: the schema version read and set again in the same transaction.
    sqlite3_stmt* read = nullptr;
    // Stays -1 when the version cannot be read, which ends in a rollback below instead of a wrong
    // version being stored.
    long long version = -1;
    if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
        version = sqlite3_column_int64(read, 0);
    }
    sqlite3_finalize(read);
    const std::string write = "PRAGMA user_version = " + std::to_string(version);
    if (version < 0 || sqlite3_exec(m_db, write.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail("the new log's first commit");
    }
    return true;
}

long long SqliteStore::Checkpointer::LogBytes() const {
    struct stat log {};
    return ::stat(m_logPath.c_str(), &log) == 0 ? static_cast<long long>(log.st_size) : 0;
}

bool SqliteStore::Checkpointer::Stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

void SqliteStore::StartCheckpoints(const std::string& path) {
    m_checkpointer = std::make_unique<Checkpointer>(path);
    if (m_checkpointer->IsOpen()) {
        // The checkpoints are the thread's alone, and so is cutting a long log file.
        Exec("PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = -1");
        // After each commit: wakes the checkpoint thread once the log is long.
        auto onCommit = [](void* checkpointer, sqlite3*, const char*, int pages) {
            static_cast<Checkpointer*>(checkpointer)->Committed(pages);
            return SQLITE_OK;
        };
        sqlite3_wal_hook(m_db, onCommit, m_checkpointer.get());
    } else {
        Log(LogLevel::Warn, "store_error")
            .Add("during", "checkpoint thread start")
            .Add("error", m_checkpointer->Error())
            .Add("effect", "SQLite checkpoints inside the commits");
        m_checkpointer.reset();
    }
}

uint64_t SqliteStore::Checkpoints() const {
    return m_checkpointer ? m_checkpointer->Done() : 0;
}

}  // namespace qserver
