// A restarted server on the same database keeps its queues, its ticket numbers, its sessions and
// the life of every ticket, also when its process died without closing the database: one set of
// cases, run on SQLite and on PostgreSQL.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "DatabaseFile.h"
#include "TestDatabase.h"
#include "auth/ResumeToken.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

struct Server {
    explicit Server(const Config& config, const TestDatabase& database)
        : store(database.Open()), core(config, *store, out) {}
    void Command(int connection, const std::string& address, const std::string& command) {
        core.OnText(connection, "/CallerAddr " + address + " " + command);
    }
    std::unique_ptr<Store> store;
    RecordingOutput out;
    ServerCore core;
};

class PersistenceTest : public ::testing::TestWithParam<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, PersistenceTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

TEST_P(PersistenceTest, RestartKeepsQueuesOrderTicketNumbersAndStates) {
    const Config config = TestConfig();
    ScopedClock clock(1767225600);
    TestDatabase database(GetParam());
    {
        Server first(config, database);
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
    Server second(config, database);
    // The client the worker held stays held for the worker's session to be resumed; the rest
    // keep their order.
    EXPECT_EQ(second.core.Held("1001"), std::vector<std::string>{"A003"});
    EXPECT_EQ(second.core.Waiting("01"), (std::vector<std::string>{"A004", "A001"}));
    // Not resumed within the grace, it returns to the head of its queue.
    clock.Advance(config.sessions.graceSeconds);
    second.core.Tick();
    EXPECT_TRUE(second.core.Held("1001").empty());
    EXPECT_EQ(second.core.Waiting("01"), (std::vector<std::string>{"A003", "A004", "A001"}));
    EXPECT_EQ(second.core.Waiting("02"), std::vector<std::string>{"B001"});
    EXPECT_EQ(second.core.AddClient("01", "F"), "A005");
    // Queue 02 stays closed: worker 1002, who calls only from it, finds nobody.
    second.Command(1, "0102", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end");
    second.out.sent.clear();
    second.Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    ASSERT_EQ(second.out.sent.size(), 1u);
    EXPECT_EQ(GetIntValue(CString(second.out.sent[0].second), "/ErrorCode"),
              SERVER_ERROR_NOBODY_WAITING);

    std::vector<std::string> life;
    for (const TicketEvent& event : second.store->Events()) {
        if (event.uid == 3) {
            life.push_back(event.kind + " " + event.queueId + " " + event.workerId);
        }
    }
    EXPECT_EQ(life,
              (std::vector<std::string>{"arrived 01 ", "called 01 1001", "requeued 01 1001"}));
}

TEST_P(PersistenceTest, TheIntakesTicketsAndTheWebhooksOutboxSurviveARestartInOrder) {
    const Config config = TestConfig();
    ScopedClock clock(1767225600);
    TestDatabase database(GetParam());
    long long uid = 0;
    {
        Server first(config, database);
        // The intake's sink: every step of a ticket's life into the outbox of client "his".
        first.core.SetTicketEventSink(
            [](Store& store, const TicketEvent& event, const std::string& ticketId) {
                store.AddOutboxEvent({0, "his", event.kind, event.uid, ticketId, event.queueId,
                                      event.workerId, event.at});
            });
        const ServerCore::IssuedTicket issued = first.core.IssueTicket(
            "01", "Zhang", [](Store& store, long long ticketUid, const std::string& id) {
                store.SaveIntakeTicket(
                    {"his", "visit-1", ticketUid, id, "01", "Zhang", 1767225600});
            });
        ASSERT_NE(issued.uid, 0) << issued.refusal;
        uid = issued.uid;
        EXPECT_EQ(issued.id, "A001");
        // Refused (no such queue): neither a ticket nor the intake's row.
        EXPECT_EQ(
            first.core
                .IssueTicket(
                    "09", "Nobody",
                    [](Store& store, long long, const std::string&) {
                        store.SaveIntakeTicket({"his", "visit-2", 99, "X", "09", "Nobody", 0});
                    })
                .code,
            SERVER_ERROR_BAD_ARGUMENT);
        first.Command(1, "0101",
                      "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
        first.Command(1, "0101", "/Cmd Call /QClientId /QueueId 01/Done FALSE");
        EXPECT_EQ(first.core.PlaceOf(uid, "A001").state, ServerCore::TicketPlace::State::Called);
        EXPECT_TRUE(first.core.CancelTicket(uid, "A001"));
        EXPECT_FALSE(first.core.CancelTicket(uid, "A001"));
        first.core.Shutdown();
    }
    std::unique_ptr<Store> store = database.Open();
    const std::optional<IntakeTicketRow> byKey = store->IntakeTicketByKey("his", "visit-1");
    ASSERT_TRUE(byKey);
    EXPECT_EQ(byKey->uid, uid);
    EXPECT_EQ(byKey->ticketId, "A001");
    EXPECT_FALSE(store->IntakeTicketByKey("his", "visit-2"));
    EXPECT_FALSE(store->IntakeTicketByKey("lab", "visit-1"));
    ASSERT_TRUE(store->IntakeTicketByUid(uid));
    EXPECT_EQ(store->IntakeTicketByUid(uid)->requestKey, "visit-1");
    ASSERT_TRUE(store->LastEventOf(uid));
    EXPECT_EQ(store->LastEventOf(uid)->kind, "cancelled");
    EXPECT_EQ(store->LastEventOf(uid)->workerId, "1001");

    // The outbox in the order written; removed from its head; a dropped oldest; and a seq never
    // given twice, also once the outbox was empty.
    std::vector<std::string> kinds;
    long long last = 0;
    EXPECT_EQ(store->OutboxCount("his"), 3u);
    while (std::optional<OutboxRow> head = store->OutboxHead("his", last)) {
        EXPECT_GT(head->seq, last);
        last = head->seq;
        kinds.push_back(head->kind + " " + head->ticketId + " " + head->workerId);
    }
    store->Begin();
    store->DeleteOutboxThrough("lab", last);
    ASSERT_TRUE(store->Commit()) << store->Error();
    EXPECT_EQ(store->OutboxCount("his"), 3u) << "another client's removal leaves them";
    store->Begin();
    store->DeleteOutboxThrough("his", last);
    ASSERT_TRUE(store->Commit()) << store->Error();
    EXPECT_FALSE(store->OutboxHead("his", 0));
    EXPECT_EQ(kinds, (std::vector<std::string>{"arrived A001 ", "called A001 1001",
                                               "cancelled A001 1001"}));
    store->Begin();
    store->AddOutboxEvent({0, "his", "called", uid, "A001", "01", "1001", 1767225600});
    store->AddOutboxEvent({0, "his", "begun", uid, "A001", "01", "1001", 1767225600});
    store->DropOldestOutboxEvent("his");
    ASSERT_TRUE(store->Commit()) << store->Error();
    ASSERT_TRUE(store->OutboxHead("his", 0));
    EXPECT_EQ(store->OutboxHead("his", 0)->kind, "begun");
    EXPECT_GT(store->OutboxHead("his", 0)->seq, last + 1);
    EXPECT_EQ(store->OutboxCount("his"), 1u);
    EXPECT_EQ(store->OutboxCount("lab"), 0u);
}

TEST_P(PersistenceTest, OrderSurvivesManyInsertionsAtTheSamePlace) {
    const Config config = TestConfig();
    TestDatabase database(GetParam());
    std::vector<std::string> before;
    {
        Server first(config, database);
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
    Server second(config, database);
    EXPECT_EQ(second.core.Waiting("01"), before);
}

TEST_P(PersistenceTest, WhatACommandCommittedSurvivesACrashOfTheProcess) {
    const Config config = TestConfig();
    TestDatabase database(GetParam());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The server's process: a ticket, a call, and then it ends without closing anything.
        Server crashing(config, database);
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

    Server restarted(config, database);
    // The worker's session came through the crash: it still holds A001, which waits nowhere.
    EXPECT_EQ(restarted.core.Held("1001"), std::vector<std::string>{"A001"});
    EXPECT_EQ(restarted.core.Waiting("01"), std::vector<std::string>{"A002"});
    EXPECT_EQ(restarted.core.AddClient("01", "Sun"), "A003");
    std::vector<std::string> kinds;
    for (const TicketEvent& event : restarted.store->Events()) {
        kinds.push_back(event.kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"arrived", "arrived", "called", "arrived"}));
}

std::string TokenOf(const std::vector<std::pair<int, std::string>>& sent) {
    for (const auto& entry : sent) {
        if (Field(entry.second, "/Data") == "Login") {
            return Field(entry.second, "/ResumeToken");
        }
    }
    return {};
}

constexpr time_t kStart = 1767225600;
const char* const kLogIn = "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end";

TEST_P(PersistenceTest, TheSessionRowFollowsEveryCommandInItsTransactionAndHoldsNoToken) {
    const Config config = TestConfig();
    ScopedClock clock(kStart);
    TestDatabase database(GetParam());
    Server server(config, database);
    for (const char* name : {"A", "B", "C"}) {
        server.core.AddClient("01", name);
    }
    server.Command(1, "0101", kLogIn);
    const std::string token = TokenOf(server.out.sent);
    ASSERT_EQ(token.size(), 32u);
    std::vector<SessionRow> rows = server.store->Sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].workerId, "1001");
    EXPECT_EQ(rows[0].deskAddress, "0101");
    EXPECT_EQ(rows[0].tokenHash, HashResumeToken(token));
    EXPECT_EQ(rows[0].tokenExpiresAt, kStart + config.sessions.tokenTtlSeconds);
    EXPECT_EQ(rows[0].detachedAt, 0);
    // Only the hash is written: the token is nowhere in the database.
    const std::string bytes = database.Contents();
    EXPECT_NE(bytes.find(rows[0].tokenHash), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);

    server.Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    server.Command(1, "0101", "/Cmd BeginSrv");
    server.Command(1, "0101", "/Cmd EndSrv /MinQueueId ");
    server.Command(1, "0101", "/Cmd AddWaitQClient /QClientId A003");
    server.Command(1, "0101", "/Cmd Pause");
    rows = server.store->Sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].paused);
    EXPECT_EQ(rows[0].waitList, std::vector<std::string>{"A003"});
    ASSERT_EQ(rows[0].finished.size(), 1u);
    EXPECT_EQ(rows[0].finished[0].client, "A001");
    EXPECT_EQ(rows[0].finished[0].queue, "01");
    EXPECT_FALSE(rows[0].finished[0].scored);
    server.Command(1, "0101", "/Cmd Score/Score 5/QClientId A001/Begin /End ");
    rows = server.store->Sessions();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].finished.size(), 1u);
    EXPECT_TRUE(rows[0].finished[0].scored);

    clock.Advance(5);
    server.core.OnDisconnect(1);
    rows = server.store->Sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detachedAt, kStart + 5);

    server.out.sent.clear();
    server.Command(2, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle x");
    const std::string next = TokenOf(server.out.sent);
    ASSERT_EQ(next.size(), 32u);
    rows = server.store->Sessions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tokenHash, HashResumeToken(next));
    EXPECT_EQ(rows[0].detachedAt, 0);

    server.Command(2, "0101", "/Cmd LogOff /UserId 1001 /end");
    EXPECT_TRUE(server.store->Sessions().empty());
}

TEST_P(PersistenceTest, ARestartedServerGivesTheSessionBackToItsDeskWithItsLists) {
    const Config config = TestConfig();
    ScopedClock clock(kStart);
    TestDatabase database(GetParam());
    std::string token;
    {
        Server first(config, database);
        for (const char* name : {"A", "B", "C", "D"}) {
            first.core.AddClient("01", name);
        }
        first.Command(1, "0101", kLogIn);
        first.Command(1, "0101", "/Cmd GetMessage /Style Queues /State WithClient");
        first.Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
        first.Command(1, "0101", "/Cmd BeginSrv");
        first.Command(1, "0101", "/Cmd EndSrv /MinQueueId 02");  // A001 served, on to 02
        first.Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
        first.Command(1, "0101", "/Cmd BeginSrv");
        first.Command(1, "0101",
                      "/Cmd TransferQClient /QClientIds A003/AimQueueId 1001 /Position -1");
        first.Command(1, "0101", "/Cmd AddWaitQClient /QClientId A004");
        first.Command(1, "0101", "/Cmd Pause");
        token = TokenOf(first.out.sent);
        // Then the process ends without a word to anyone.
    }
    clock.Advance(30);
    Server second(config, database);
    EXPECT_EQ(second.core.Held("1001"), (std::vector<std::string>{"A002", "A003"}));
    EXPECT_EQ(second.core.Waiting("01"), std::vector<std::string>{"A004"});
    // Another desk of queue 01 cannot call what the session holds.
    second.Command(3, "0102", "/Cmd Login /UserId 1002 /Password secret/CallerStyle x");
    second.Command(3, "0102", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
    EXPECT_EQ(GetIntValue(CString(second.out.sent.back().second), "/ErrorCode"),
              SERVER_ERROR_BAD_ARGUMENT);

    second.out.sent.clear();
    second.Command(7, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle x");
    std::vector<std::string> kinds;
    std::vector<std::string> items;
    for (const auto& [connection, text] : second.out.sent) {
        if (connection == 7) {
            kinds.push_back(Field(text, "/Data"));
            if (kinds.back() == "TransferItem") {
                const std::string record = text.substr(text.find("`QClientData`"));
                items.push_back(Field(text, "/QClientId") + " " + Field(text, "/NewPos") + " " +
                                Field(text, "/OldQueueId") + " " +
                                std::to_string(GetIntValue(CString(record), "/State")));
            }
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Login", "TransferItem", "TransferItem", "CallMsg",
                                               "WaitCount", "ChildCount", "ChildCount"}));
    // The current client in service (called 0x1, in service 0x2), the next one called.
    EXPECT_EQ(items, (std::vector<std::string>{"A002 0 01 3", "A003 1 01 1"}));

    // Its lists came through: the done list gives the score its queue, the wait list is the
    // session's to clear (and it still watches queue 01, so it learns it), and it is paused.
    const std::vector<SessionRow> rows = second.store->Sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].paused);
    second.Command(7, "0101", "/Cmd Score/Score 4/QClientId A001/Begin /End ");
    ASSERT_FALSE(second.store->Scores().empty());
    EXPECT_EQ(second.store->Scores().back().queueId, "01");
    second.out.sent.clear();
    second.Command(7, "0101", "/Cmd Score/Score 4/QClientId A001/Begin /End ");
    EXPECT_EQ(GetIntValue(CString(second.out.sent.back().second), "/ErrorCode"),
              SERVER_ERROR_BAD_ARGUMENT)
        << "a service is scored once, also across a restart";
    second.out.sent.clear();
    second.Command(7, "0101", "/Cmd ClearWaitClient");
    ASSERT_FALSE(second.out.sent.empty());
    EXPECT_EQ(Field(second.out.sent.back().second, "/Data"), "QClientState");
    EXPECT_EQ(Field(second.out.sent.back().second, "/QClientId"), "A004");
}

TEST_P(PersistenceTest, AStoredSessionThatCannotGoOnIsEndedAtStartAndItsClientsReturn) {
    struct Case {
        const char* name;
        long long downSeconds;  // how long the server was down
        bool dropWorker;        // the worker is not in the new configuration
    };
    const Case cases[] = {
        {"the grace ended while the server was down",
         static_cast<long long>(TestConfig().sessions.graceSeconds), false},
        {"the worker is no longer configured", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedClock clock(kStart);
        TestDatabase database(GetParam());
        std::string token;
        const Config config = TestConfig();
        {
            Server first(config, database);
            first.core.AddClient("01", "A");
            first.core.AddClient("01", "B");
            first.Command(1, "0101", kLogIn);
            first.Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
            token = TokenOf(first.out.sent);
            first.core.OnDisconnect(1);
        }
        clock.Advance(c.downSeconds);
        Config next = TestConfig();
        if (c.dropWorker) {
            next.workers.erase(next.workers.begin());
        }
        Server second(next, database);
        EXPECT_TRUE(second.core.Held("1001").empty());
        EXPECT_EQ(second.core.Waiting("01"), (std::vector<std::string>{"A002", "A001"}));
        EXPECT_TRUE(second.store->Sessions().empty());
        second.Command(2, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle x");
        EXPECT_EQ(GetIntValue(CString(second.out.sent.back().second), "/ErrorCode"),
                  SERVER_ERROR_RESUME_REFUSED);
    }
}

// The log is checkpointed by the store's thread, not in the commits, and stays bounded under
// writes without a pause (each commit a group of the size a busy turn writes): the thread ran,
// the log is a few checkpoint lengths long at most, and every row is in the file afterwards.
// The history past its retention goes a batch of kPruneBatchRows per tick, the oldest tickets
// first and each whole; open tickets, a ticket whose life straddles the cut, recent history and
// the row that keeps the largest uid stay. A retention of 0 keeps everything.
TEST_P(PersistenceTest, HistoryPastItsRetentionIsRemovedInBatchesAndWhatAReportNeedsStays) {
    const time_t now = 1767225600;
    const time_t cut = now - 86400;  // a retention of one day
    ScopedClock clock(now);
    TestDatabase database(GetParam());
    {
        std::unique_ptr<Store> store = database.Open();
        store->Begin();
        auto ticket = [&store](long long uid, bool open, const std::vector<time_t>& times) {
            TicketRow row;
            row.uid = uid;
            row.id = "A" + std::to_string(uid);
            row.name = "Visitor";
            row.queueId = row.lastQueueId = "01";
            row.position = uid;
            row.arrivedAt = times[0];
            store->SaveTicket(row);
            for (time_t at : times) {
                store->AddEvent({uid, "arrived", "01", "", at});
            }
            if (!open) {
                store->CloseTicket(uid);
            }
        };
        for (long long uid = 1; uid <= 300; ++uid) {  // 900 events, ten days old
            const time_t at = cut - 10 * 86400 + uid;
            ticket(uid, false, {at, at + 1, at + 2});
        }
        ticket(301, false, {cut - 100, cut + 100});  // straddles the cut
        ticket(302, true, {cut - 1000});             // waiting for two days
        ticket(303, false, {cut + 50});
        ticket(310, false, {cut - 5});  // the largest uid
        for (time_t at : {cut - 12, cut - 11, cut - 10, cut - 9, cut - 8, cut - 7, cut - 6, cut - 5,
                          cut - 4, cut - 3, cut + 1, cut + 2}) {
            store->AddScore({"1001", "A1", "01", 5, at - 60, at, at});
        }
        ASSERT_TRUE(store->Commit()) << store->Error();
    }
    Config config = TestConfig();
    config.history.retentionDays = 0;
    Server server(config, database);
    server.core.Tick();
    EXPECT_EQ(server.store->Events().size(), 905u);
    EXPECT_EQ(server.store->Scores().size(), 12u);

    config.history.retentionDays = 1;
    ASSERT_EQ(server.core.Reload(config), "");
    CapturedLog log;
    // 166 tickets of 3 events fit in 500 (the 167th would not), with their rows; then 2 scores.
    server.core.Tick();
    EXPECT_EQ(server.store->Events().size(), 905u - 498u);
    EXPECT_EQ(server.store->Scores().size(), 10u);
    EXPECT_NE(log.Text().find("event=history_pruned rows=666 before=" + std::to_string(cut)),
              std::string::npos)
        << log.Text();
    // The other 134 and uid 310 (its row kept), then the other old scores; then nothing is left.
    server.core.Tick();
    server.core.Tick();
    EXPECT_NE(log.Text().find("event=history_pruned rows=545 "), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("history_pruned", log.Text().find("rows=545")), std::string::npos);

    std::vector<long long> uids;
    for (const TicketEvent& event : server.store->Events()) {
        uids.push_back(event.uid);
    }
    EXPECT_EQ(uids, (std::vector<long long>{301, 301, 302, 303}));
    std::vector<time_t> scored;
    for (const ScoreRow& score : server.store->Scores()) {
        scored.push_back(score.at);
    }
    EXPECT_EQ(scored, (std::vector<time_t>{cut + 1, cut + 2}));
    EXPECT_EQ(database.Rows("SELECT uid FROM tickets ORDER BY uid"),
              (std::vector<std::string>{"301", "302", "303", "310"}));
    EXPECT_EQ(server.core.Waiting("01"), std::vector<std::string>{"A302"});
    EXPECT_EQ(server.store->LastUid(), 310);
    ASSERT_EQ(server.core.AddClient("01", "New"), "A001");
    EXPECT_EQ(server.store->Events().back().uid, 311);
}

// What a report reads over a range, and its count, on a connection for reading as the report's
// runner opens one; an interrupted connection reads nothing more.
TEST_P(PersistenceTest, TheReportsReadsAndTheirCountFollowTheRangeAndAnInterruptEndsThem) {
    ScopedTimeZone zone("UTC0");
    const time_t from = 1767225600;  // 2026-01-01 00:00
    const time_t to = from + 3600;
    TestDatabase database(GetParam());
    {
        std::unique_ptr<Store> store = database.Open();
        store->Begin();
        const std::vector<TicketEvent> events = {
            {1, "arrived", "01", "", from - 100},  // waited from before the range: all its life
            {1, "called", "01", "1001", from + 10}, {1, "ended", "01", "1001", from + 20},
            {2, "arrived", "01", "", to + 5},       {2, "ended", "01", "1001", to + 10},
            {3, "arrived", "01", "", from - 500},   {3, "hungup", "01", "1001", from - 400},
        };
        for (const TicketEvent& event : events) {
            store->AddEvent(event);
        }
        store->AddScore({"1001", "A001", "01", 5, from + 10, from + 20, from + 30});
        store->AddScore({"1001", "A002", "01", 4, to + 5, to + 10, to + 15});
        ASSERT_TRUE(store->Commit()) << store->Error();
    }
    std::unique_ptr<Store> reader;
    if (GetParam() == StoreKind::Postgres) {
        auto postgres =
            std::make_unique<PostgresStore>(database.Where(), PostgresStore::ForReading{});
        postgres->SetSite("main");
        reader = std::move(postgres);
    } else {
        reader = std::make_unique<SqliteStore>(database.Where(), SqliteStore::ForReading{});
    }
    ASSERT_TRUE(reader->Error().empty()) << reader->Error();
    std::vector<long long> uids;
    for (const TicketEvent& event : reader->EventsOfTicketsBetween(from, to)) {
        uids.push_back(event.uid);
    }
    EXPECT_EQ(uids, (std::vector<long long>{1, 1, 1}));
    ASSERT_EQ(reader->ScoresBetween(from, to).size(), 1u);
    EXPECT_EQ(reader->ScoresBetween(from, to)[0].ticketId, "A001");
    EXPECT_EQ(reader->ScoresBetween(from, 0).size(), 2u);
    // A range of whole days reads the day summaries: of 2025-12-31 an hour's row and the hang-up's
    // desk row, of 2026-01-01 the rows of its two hours and the desk row of 1001 at 01 (the
    // services and scores); any other range the events and scores.
    const struct {
        time_t from, to;
        size_t rows;
    } counts[] = {{from, to, 3 + 1}, {from + 1, 0, 5 + 2}, {to + 100, 0, 0},
                  {from, 0, 3},      {0, 0, 2 + 3},        {0, from, 2}};
    for (const auto& count : counts) {
        EXPECT_EQ(reader->CountReportRows(count.from, count.to), count.rows)
            << count.from << " to " << count.to;
    }
    EXPECT_TRUE(reader->Error().empty()) << reader->Error();

    reader->Interrupt();
    EXPECT_EQ(reader->CountReportRows(0, 0), 0u);
    EXPECT_FALSE(reader->Error().empty());
    EXPECT_TRUE(reader->EventsOfTicketsBetween(from, to).empty());
}

TEST(SqlitePersistenceTest, TheLogIsCheckpointedOffTheCommitsAndStaysBounded) {
    DatabaseFile file;
    const int commits = 3000;
    {
        SqliteStore store(file.path());
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        for (int i = 0; i < commits; ++i) {
            store.Begin();
            store.Savepoint();
            TicketRow row;
            row.uid = i + 1;
            row.id = "A" + std::to_string(i);
            row.name = std::string(200, 'n');
            row.queueId = "01";
            store.SaveTicket(row);
            store.AddEvent({row.uid, "arrived", "01", "", 0});
            store.ReleaseSavepoint();
            ASSERT_TRUE(store.Commit()) << store.Error();
        }
        for (int wait = 0; wait < 200 && store.Checkpoints() == 0; ++wait) {
            usleep(10000);
        }
        EXPECT_GT(store.Checkpoints(), 0u);
        std::ifstream log(file.path() + "-wal", std::ios::binary | std::ios::ate);
        EXPECT_LT(static_cast<long long>(log.tellg()), 8LL * SqliteStore::kCheckpointPages * 4096);
    }
    SqliteStore reopened(file.path());
    EXPECT_EQ(reopened.OpenTickets().size(), static_cast<size_t>(commits));
    EXPECT_EQ(reopened.Events().size(), static_cast<size_t>(commits));
}

TEST(SqlitePersistenceTest, AnUnwritableDatabaseIsReported) {
    SqliteStore store("/nonexistent-dir/queues.db");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_FALSE(store.Error().empty());
}

}  // namespace
}  // namespace qserver
