// `varnet-qserver backup` against the real server while a kiosk takes tickets as fast as the
// server answers: the server goes on serving during and after the backup, and the backup, put in
// place of a database (docs/operations.md) and served by a new server, holds every ticket the
// kiosk had been told of before the backup began, in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "store/sqlite/SqliteStore.h"

namespace {

// A doctor with the password "demo1001" and a kiosk K01 with the secret "demoK01" (hashes made
// with --hash-password) that may issue a ticket per command, unthrottled for the load.
const char* const kConfig = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}],
  "workers": [
    {"id": "1001", "name": "Dr. Wang", "queues": ["01"],
     "passwordHash": "$y$j9T$DyPTmeYVs2Z9l4dwwnb6Z.$hZKPnyiT/S9ODCwlHgrmP3rq5GcC20AHTqK5bZNieU/"}
  ],
  "desks": [{"address": "0101", "name": "Room 1", "queues": ["01"]}],
  "kiosks": [{"id": "K01", "ticketsPerMinute": 100000,
              "secretHash": "$y$j9T$ZvmEVZ9Kj1JjzL6nyrhNi1$fYv1aVToGHg7M7qc.jFEYs7boN9hDbbNczPJizVpkC4"}],
  "limits": {"ticketsPerQueuePerMinute": 100000}
})";

std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), key).Str();
}

std::string TicketName(int number) {
    char id[16];
    std::snprintf(id, sizeof(id), "L%05d", number);
    return id;
}

// A kiosk taking tickets L00001, L00002, ... one after the other on its own thread; acknowledged
// holds, in order, those whose "Ticket" answer arrived.
class Load {
public:
    explicit Load(int port) : m_thread([this, port] { Run(port); }) {}
    ~Load() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::vector<std::string> Acknowledged() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_acknowledged;
    }
    // Waits up to 30 s for count acknowledged tickets.
    bool WaitFor(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Acknowledged().size() < count && std::chrono::steady_clock::now() < deadline &&
               !m_failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Acknowledged().size() >= count;
    }
    const std::string& Failure() const { return m_failure; }

private:
    void Run(int port) {
        auto kiosk = ConnectPeer(port);
        if (!kiosk ||
            FirstOf(Exchange(*kiosk, "K01", "/Cmd KioskLogin /KioskId K01 /Secret demoK01",
                             "KioskLogin"),
                    "KioskLogin")
                .empty()) {
            m_failure = "the kiosk could not log in";
            m_failed = true;
            return;
        }
        for (int number = 1; !m_stop; ++number) {
            const std::string id = TicketName(number);
            const std::string answer = FirstOf(
                Exchange(*kiosk, "K01", "/Cmd AddClient /QueueId 01 /Name Visitor /QClientId " + id,
                         "Ticket", 5000),
                "Ticket");
            if (Field(answer, "/QClientId") != id) {
                m_failure = "no ticket " + id + " (\"" + answer + "\")";
                m_failed = true;
                return;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_acknowledged.push_back(id);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::string m_failure;
    std::mutex m_mutex;
    std::vector<std::string> m_acknowledged;
    std::thread m_thread;
};

std::vector<std::string> OpenTicketIds(const std::string& database) {
    qserver::SqliteStore store(database, qserver::SqliteStore::ForReading{});
    EXPECT_TRUE(store.IsOpen()) << store.Error();
    std::vector<std::string> ids;
    for (const qserver::TicketRow& row : store.OpenTickets()) {
        ids.push_back(row.id);
    }
    return ids;
}

::testing::AssertionResult StartOn(CServerProcess& server, const std::string& config,
                                   const std::string& database) {
    std::string error;
    if (server.Start(QServerBinary(),
                     {"--listen", "127.0.0.1:0", "--config", config, "--db", database}, 5000,
                     error)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << error;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

TEST(BackupRestoreTest, ABackupUnderLoadRestoresEveryTicketAcknowledgedBeforeItBegan) {
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string config = dir.path() + "/clinic.json";
    std::ofstream(config) << kConfig;
    const std::string database = dir.path() + "/clinic.db";
    const std::string backup = dir.path() + "/clinic-backup.db";

    std::vector<std::string> before;  // acknowledged before the backup began
    std::vector<std::string> all;     // acknowledged by the end
    {
        CServerProcess server;
        ASSERT_TRUE(StartOn(server, config, database));
        Load load(server.Port());
        ASSERT_TRUE(load.WaitFor(500)) << load.Failure();
        before = load.Acknowledged();
        const RunResult backedUp = RunServer({"backup", "--db", database, "--to", backup});
        ASSERT_EQ(backedUp.status, 0) << backedUp.out << backedUp.err;
        EXPECT_EQ(backedUp.out, database + ": backed up to " + backup + "\n");
        // The server was not held up: the kiosk goes on getting tickets after the backup.
        ASSERT_TRUE(load.WaitFor(load.Acknowledged().size() + 100)) << load.Failure();
        load.Stop();
        all = load.Acknowledged();
        EXPECT_EQ(server.Stop(5000), 0);
    }
    EXPECT_EQ(OpenTicketIds(database), all);

    // The backup is one file: no log beside it, nothing left of its making.
    EXPECT_FALSE(Exists(backup + "-wal"));
    EXPECT_FALSE(Exists(backup + "-journal"));
    struct stat status {};
    ASSERT_EQ(::stat(backup.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the backup holds the clients' names";

    // Restore as docs/operations.md says: the copy in place of the database, then a server on it.
    ASSERT_EQ(::mkdir((dir.path() + "/restored").c_str(), 0700), 0);
    const std::string restored = dir.path() + "/restored/clinic.db";
    WriteFile(restored, ReadFile(backup));
    const std::vector<std::string> kept = OpenTicketIds(restored);
    ASSERT_GE(kept.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + before.size()), before)
        << "every ticket acknowledged before the backup began, in order";
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + kept.size()), kept)
        << "the backup holds no ticket the server did not issue";

    CServerProcess server;
    ASSERT_TRUE(StartOn(server, config, restored));
    auto desk = ConnectPeer(server.Port());
    ASSERT_TRUE(desk);
    ASSERT_FALSE(
        FirstOf(Exchange(*desk, "0101", "/Cmd Login /UserId 1001 /Password demo1001/CallerStyle x",
                         "Login"),
                "Login")
            .empty());
    // The restored server calls the first ticket of the morning first.
    EXPECT_EQ(Field(FirstOf(Exchange(*desk, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE",
                                     "TransferItem"),
                            "TransferItem"),
                    "/QClientId"),
              before.front());
    EXPECT_EQ(server.Stop(5000), 0);
}

}  // namespace
