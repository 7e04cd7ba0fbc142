// SqliteStore::Checkpointer: the checkpoint thread of a store on a file in WAL mode.
//
// The thread has its own connection to the file and is woken after a commit that left the log
// kCheckpointPages longer than at the last wake. A passive checkpoint copies what it can without
// waiting for the writer (which never waits for it either); once a pass found the whole log in
// the file, the writer's next transaction starts the log from its beginning again. Under a load
// that never pauses, commits land during every pass and the log would never start again: past
// kRestartPages the thread passes again until a pass found little more than the one before
// (kRestartLeftPages, at most kPassesBeforeRestart passes), then asks for a restart checkpoint,
// which waits (at most kRestartWaitMs, looking every few microseconds) for the writer to be
// between transactions and holds the next one back while it copies those few pages and syncs;
// when the writer was busy all along, it tries again a millisecond later. A log file longer than
// kLogBytesKept is cut to nothing at such a restart.
//
// The first commit after a restart writes the log's new header and syncs it before new pages
// overwrite the old ones (SQLite's rule: after a power loss the old pages cannot pass for the new
// log's). The thread makes that commit itself, right after its restart: a transaction that
// writes page 1 as it is (the schema version set to its own value), so that the sync is its, not
// the loop's. Between the restart and that transaction's write lock the writer is held back
// (WaitForLogStart, a mutex taken only there), so that its next commit never finds the log
// restarted and without a header; that commit waits, for the thread's write and sync, as it
// would have waited for the restart.
//
// The writer (the server's loop) never checkpoints, never cuts and never starts the log: its
// connection has automatic checkpoints off and no journal size limit. What it waits for is the
// thread's short restart and the new log's first commit, far apart (a log of kCheckpointPages is
// one checkpoint's work, and many commits of a busy page are copied once). The only syncs of the
// log it does are its commits' with Durability::Power.
//
// Threads: Committed is called on the committing thread (the store's) and never waits for a
// checkpoint under way; the thread touches nothing of the store but its own connection, and runs
// at a lower priority than the loop (nice 10): on a server confined to one CPU, copying the log
// gives way to answering. The object is the store's; its destructor stops and joins the thread,
// before the store closes its own connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "store/sqlite/SqliteStore.h"

namespace qserver {

class SqliteStore::Checkpointer {
public:
    // Opens the connection; Error says why when it could not (the store then checkpoints nothing
    // and the log grows: the server says so and goes on).
    explicit Checkpointer(const std::string& path);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Error() const { return m_error; }
    // After a commit, on the committing thread, with the log's length: never waits for a
    // checkpoint under way.
    void Committed(int pages);
    // Before the writer's transaction takes the write lock: waits while the thread is between a
    // restart and the new log's first commit's lock (microseconds), else returns at once.
    void WaitForLogStart() { std::lock_guard<std::mutex> starting(m_starting); }
    uint64_t Done() const { return m_done.load(); }

private:
    void Run();
    // Checkpoints until the whole log is in the file, or the log is shorter than kRestartPages
    // and the next wake will do, or the store is closing.
    void CatchUp();
    // After a restart, with starting locked: takes the write lock, lets the writer go and
    // writes the new log's first commit (its header, synced). False, said in the log, when it
    // could not (the writer's next commit then starts the log).
    bool StartLog(std::unique_lock<std::mutex>& starting);
    long long LogBytes() const;
    bool Stopping();

    static constexpr int kRestartPages = 2 * kCheckpointPages;
    static constexpr int kRestartWaitMs = 5;
    static constexpr int kRetryMs = 1;
    static constexpr int kNice = 10;
    // A pass that found at most this many pages more than the one before leaves little to copy.
    static constexpr int kRestartLeftPages = 200;
    static constexpr int kPassesBeforeRestart = 4;
    static constexpr long long kLogBytesKept = 3LL * kCheckpointPages * 4096;

    sqlite3* m_db = nullptr;
    std::string m_logPath;
    std::string m_error;
    int m_wakeAt = kCheckpointPages;  // the committing thread's
    std::mutex m_starting;  // held from a restart to the write lock of the new log's first commit
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_stopping = false;
    std::atomic<uint64_t> m_done{0};
    std::thread m_thread;
};

}  // namespace qserver
