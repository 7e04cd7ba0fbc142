// SqliteStore::Checkpointer: the checkpoint thread of a store on a file in WAL mode.
//
// The thread has its own connection to the file and is woken after a commit that left the log
// kCheckpointPages longer than at the last wake. A passive checkpoint copies what it can without
// waiting for the writer (which never waits for it either); once the whole log is in the file,
// the writer's next transaction starts the log from its beginning again. Under a load that never
// pauses, commits land during every checkpoint and the log would never start again: past
// kRestartPages the thread asks for a restart checkpoint, which waits (at most kRestartWaitMs)
// for the writer to be between transactions and holds the next one back while it copies the few
// pages the passive checkpoint left and syncs: one short wait of one turn, far apart. Should even
// that find the writer busy every time, the committing connection restarts the log itself past
// kForcedRestartPages (the store's wal hook, SqliteStore::StartCheckpoints).
//
// Threads: Committed is called on the committing thread (the store's) and never waits for a
// checkpoint under way; the thread touches nothing of the store but its own connection. The
// object is the store's; its destructor stops and joins the thread, before the store closes its
// own connection.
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
    uint64_t Done() const { return m_done.load(); }
    // A log this long is restarted by the committing connection (the store's wal hook).
    static constexpr int kForcedRestartPages = 3 * kCheckpointPages;

private:
    void Run();

    static constexpr int kRestartPages = 2 * kCheckpointPages;
    static constexpr int kRestartWaitMs = 100;

    sqlite3* m_db = nullptr;
    std::string m_error;
    int m_wakeAt = kCheckpointPages;  // the committing thread's
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_stopping = false;
    std::atomic<uint64_t> m_done{0};
    std::thread m_thread;
};

}  // namespace qserver
