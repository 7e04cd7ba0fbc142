// A restarted server on the same database file keeps its queues, its ticket numbers and the
// life of every ticket, also when its process died without closing the database.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "CoreFixture.h"

namespace qserver {
namespace {

class DatabaseFile {
public:
    DatabaseFile() {
        char pattern[] = "/tmp/qserver-test-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_path = m_dir + "/queues.db";
    }
    ~DatabaseFile() {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            unlink((m_path + suffix).c_str());
        }
        rmdir(m_dir.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
};

struct Server {
    explicit Server(const Config& config, const std::string& path)
        : store(path), core(config, store, out) {}
    void Command(int connection, const std::string& address, const std::string& command) {
        core.OnText(connection, "/CallerAddr " + address + " " + command);
    }
    SqliteStore store;
    RecordingOutput out;
    ServerCore core;
};

TEST(PersistenceTest, RestartKeepsQueuesOrderTicketNumbersAndStates) {
    const Config config = TestConfig();
    DatabaseFile file;
    {
        Server first(config, file.path());
        ASSERT_TRUE(first.store.IsOpen()) << first.store.Error();
        for (const char* name : {"A", "B", "C", "D"}) {
            first.core.AddClient("01", name);
        }
        first.core.AddClient("02", "E");
        first.Command(1, "0101",
                      "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
        first.Command(1, "0101", "/Cmd Call /QClientId A003/QueueId 01/Done FALSE");
        first.Command(1, "0101", "/Cmd TransferQClient /QClientIds A004/AimQueueId 01 /Position 0");
        first.Command(1, "0101", "/Cmd HandUp /QClientId A002");
        first.Command(1, "0101", "/Cmd QueueState/QueueId 02/State 1");
        ASSERT_EQ(first.core.Held("1001"), std::vector<std::string>{"A003"});
        first.core.Shutdown();
    }
    Server second(config, file.path());
    // The client the worker held returns to the head of its queue; the rest keep their order.
    EXPECT_EQ(second.core.Waiting("01"), (std::vector<std::string>{"A003", "A004", "A001"}));
    EXPECT_EQ(second.core.Waiting("02"), std::vector<std::string>{"B001"});
    EXPECT_EQ(second.core.AddClient("01", "F"), "A005");
    // Queue 02 stays closed: worker 1002, who calls only from it, finds nobody.
    second.Command(1, "0102", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end");
    second.out.sent.clear();
    second.Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    ASSERT_EQ(second.out.sent.size(), 1u);
    EXPECT_EQ(GetIntValue(CString(second.out.sent[0].second), "/ErrorCode"), 12005);

    std::vector<std::string> life;
    for (const TicketEvent& event : second.store.Events()) {
        if (event.uid == 3) {
            life.push_back(event.kind + " " + event.queueId + " " + event.workerId);
        }
    }
    EXPECT_EQ(life,
              (std::vector<std::string>{"arrived 01 ", "called 01 1001", "requeued 01 1001"}));
}

TEST(PersistenceTest, OrderSurvivesManyInsertionsAtTheSamePlace) {
    const Config config = TestConfig();
    DatabaseFile file;
    std::vector<std::string> before;
    {
        Server first(config, file.path());
        first.core.AddClient("01", "first");
        first.core.AddClient("01", "last");
        first.Command(1, "0101",
                      "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
        // Every new client goes between the first and the one put there before it, more often
        // than the room between two neighbours allows without renumbering.
        for (int i = 0; i < 30; ++i) {
            const std::string id = first.core.AddClient("01", "n");
            first.Command(1, "0101",
                          "/Cmd TransferQClient /QClientIds " + id + "/AimQueueId 01 /Position 1");
            ASSERT_EQ(first.core.Waiting("01")[1], id);
        }
        before = first.core.Waiting("01");
    }
    Server second(config, file.path());
    EXPECT_EQ(second.core.Waiting("01"), before);
}

TEST(PersistenceTest, WhatACommandCommittedSurvivesACrashOfTheProcess) {
    const Config config = TestConfig();
    DatabaseFile file;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The server's process: a ticket, a call, and then it ends without closing anything.
        Server crashing(config, file.path());
        crashing.core.AddClient("01", "Zhao");
        crashing.core.AddClient("01", "Qian");
        crashing.Command(1, "0101",
                         "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
        crashing.Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
        _exit(crashing.core.Held("1001") == std::vector<std::string>{"A001"} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Server restarted(config, file.path());
    EXPECT_EQ(restarted.core.Waiting("01"), (std::vector<std::string>{"A001", "A002"}));
    EXPECT_EQ(restarted.core.AddClient("01", "Sun"), "A003");
    std::vector<std::string> kinds;
    for (const TicketEvent& event : restarted.store.Events()) {
        kinds.push_back(event.kind);
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"arrived", "arrived", "called", "requeued", "arrived"}));
}

TEST(PersistenceTest, AnUnwritableDatabaseIsReported) {
    SqliteStore store("/nonexistent-dir/queues.db");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(store.Error().empty());
}

}  // namespace
}  // namespace qserver
