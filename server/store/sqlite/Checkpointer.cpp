#include "store/sqlite/Checkpointer.h"

#include <sqlite3.h>

#include "base/Log.h"
#include "store/sqlite/Connection.h"

namespace qserver {

SqliteStore::Checkpointer::Checkpointer(const std::string& path) {
    m_db = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, m_error);
    if (!m_db) {
        return;
    }
    sqlite3_busy_timeout(m_db, kRestartWaitMs);
    m_thread = std::thread([this] { Run(); });
}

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
        m_wanted = false;
        lock.unlock();
        int logPages = 0;
        int copied = 0;
        int rc =
            sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
        if (rc == SQLITE_OK && logPages >= kRestartPages) {
            rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                           nullptr);
        }
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            Log(LogLevel::Error, "store_error")
                .Add("during", "checkpoint")
                .Add("error", sqlite3_errmsg(m_db));
        }
        ++m_done;
        lock.lock();
    }
}

void SqliteStore::StartCheckpoints(const std::string& path) {
    m_checkpointer = std::make_unique<Checkpointer>(path);
    if (m_checkpointer->IsOpen()) {
        // The log file is cut back to 16 MiB when it starts again after a long run.
        Exec("PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = 16777216");
        // After each commit: wakes the checkpoint thread once the log is long.
        auto onCommit = [](void* checkpointer, sqlite3* db, const char*, int pages) {
            static_cast<Checkpointer*>(checkpointer)->Committed(pages);
            if (pages >= Checkpointer::kForcedRestartPages) {
                // The thread's restart found the writer busy every time (a load that
                // never pauses, many pages per commit): the committing connection,
                // between two transactions now, restarts the log itself; the passive
                // checkpoints left it the last pages to copy.
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            }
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
