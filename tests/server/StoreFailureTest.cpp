// A command whose store transaction fails is taken back whole: the model (waiting and held
// lists, ticket numbers, queue states, sessions) and the store are what they were before it, no
// caller receives an event of it, and the requester is told 12012. After repeated failures the
// core turns read-only. Failures are injected at the store's fault seam, at each kind of
// statement a command runs.
#include <sqlite3.h>

#include <map>

#include "CoreFixture.h"

namespace qserver {
namespace {

using Texts = std::vector<std::string>;

// What a command can change, as seen from outside the core and in the store.
struct Picture {
    std::map<std::string, Texts> waiting;
    std::map<std::string, Texts> held;
    std::vector<std::string> openRows;  // "id place position state" of every open ticket
    size_t events = 0;
    size_t scores = 0;
    std::map<std::string, int> counters;
    std::map<std::string, unsigned> states;

    bool operator==(const Picture& other) const {
        return waiting == other.waiting && held == other.held && openRows == other.openRows &&
               events == other.events && scores == other.scores && counters == other.counters &&
               states == other.states;
    }
};

std::ostream& operator<<(std::ostream& out, const Picture& picture) {
    for (const auto& [queue, ids] : picture.waiting) {
        out << queue << ":";
        for (const std::string& id : ids) {
            out << " " << id;
        }
        out << "; ";
    }
    for (const auto& [worker, ids] : picture.held) {
        out << worker << " holds";
        for (const std::string& id : ids) {
            out << " " << id;
        }
        out << "; ";
    }
    out << picture.openRows.size() << " open rows, " << picture.events << " events, "
        << picture.scores << " scores";
    return out;
}

class StoreFailureTest : public CoreTest {
protected:
    Picture Now() {
        Picture picture;
        for (const char* queue : {"01", "02", "03"}) {
            picture.waiting[queue] = m_core->Waiting(queue);
        }
        for (const char* worker : {"1001", "1002", "1003", "9001"}) {
            picture.held[worker] = m_core->Held(worker);
        }
        for (const TicketRow& row : m_store->OpenTickets()) {
            picture.openRows.push_back(row.id + " " + row.queueId + row.holder + " " +
                                       std::to_string(row.position) + " " +
                                       std::to_string(row.state));
        }
        picture.events = m_store->Events().size();
        picture.scores = m_store->Scores().size();
        picture.counters = m_store->Counters();
        picture.states = m_store->QueueStates();
        return picture;
    }
    // Fails every statement whose SQL begins with prefix (with SQLite's "disk full"); hits
    // counts them.
    void FailStatements(const std::string& prefix) {
        hits = 0;
        m_store->SetWriteFault([this, prefix](const char* sql) {
            const bool hit = std::string(sql).rfind(prefix, 0) == 0;
            hits += hit ? 1 : 0;
            return hit ? SQLITE_FULL : SQLITE_OK;
        });
    }
    void Restart() {
        m_core.reset();
        m_store = std::make_unique<SqliteStore>("");
        m_core = std::make_unique<ServerCore>(m_config, *m_store, m_out);
    }
    void Heal() { m_store->SetWriteFault(nullptr); }

    int hits = 0;

    // A001 to A004 wait in 01, B001 in 02; Room 1 (1001: 01, 02) holds A001 in service; Room 2
    // (1002: 02) is logged in on the same connection; the hall (9001) watches every queue.
    void Morning() {
        for (const char* name : {"a", "b", "c", "d"}) {
            Ticket("01", name);
        }
        Ticket("02", "e");
        LogIn(1, "0101", "1001");
        LogIn(1, "0102", "1002");
        LogIn(2, "0900", "9001", true);
        Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
        Command(1, "0101", "/Cmd BeginSrv");
        Take();
    }
};

// Each command, failing at each kind of statement it runs, leaves everything as before and sends
// nothing but the requester's 12012; healed, the same command then does what it does (so the
// model it was taken back to is whole).
TEST_F(StoreFailureTest, AFailedCommitTakesTheCommandBackInMemoryAndOnTheWire) {
    struct Case {
        const char* name;
        const char* address;
        std::string command;
    };
    const Case cases[] = {
        {"call next", "0102", "/Cmd Call /QClientId /QueueId /Done FALSE"},
        {"call next, done with the current", "0101", "/Cmd Call /QClientId /QueueId /Done TRUE"},
        {"call by id", "0101", "/Cmd Call /QClientId A003 /QueueId 01 /Done FALSE"},
        {"end service", "0101", "/Cmd EndSrv /MinQueueId "},
        {"end service, sent on", "0101", "/Cmd EndSrv /MinQueueId 02"},
        {"transfer to a queue's head", "0101",
         "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004,A001 /Position 0"},
        {"transfer to a worker", "0101",
         "/Cmd TransferQClient /AimQueueId 1002 /QClientIds A002 /Position 0"},
        {"wait list", "0101", "/Cmd AddWaitQClient /QClientId A003"},
        {"hang up", "0101", "/Cmd HandUp /QClientId A002"},
        {"give back", "0101", "/Cmd RemoveQClient"},
        {"queue state", "0101", "/Cmd QueueState /QueueId 01 /State 1"},
        {"log off holding a client", "0101", "/Cmd LogOff"},
        {"another worker takes the desk", "0101",
         "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end"},
    };
    const char* statements[] = {"BEGIN", "INSERT INTO events", "INSERT OR REPLACE INTO tickets",
                                "COMMIT"};
    for (const Case& c : cases) {
        for (const char* statement : statements) {
            SCOPED_TRACE(std::string(c.name) + ", failing at " + statement);
            Restart();
            Morning();
            const Picture before = Now();

            FailStatements(statement);
            Command(1, c.address, c.command);
            const auto sent = Take();
            if (hits == 0) {
                // The command runs no such statement; every one begins and commits.
                EXPECT_STRNE(statement, "BEGIN");
                EXPECT_STRNE(statement, "COMMIT");
                continue;
            }
            ASSERT_EQ(sent.size(), 1u) << sent.back().second;
            EXPECT_EQ(To(sent, 1, c.address).size(), 1u);
            EXPECT_EQ(ErrorCode(To(sent, 1, c.address)), 12012);
            EXPECT_EQ(Now(), before);

            // The model is whole: the command succeeds now, and changes what it changes.
            Heal();
            Command(1, c.address, c.command);
            const auto healed = Take();
            EXPECT_NE(ErrorCode(To(healed, 1, c.address)), 12012);
            EXPECT_FALSE(Now() == before) << Now();
            EXPECT_FALSE(m_core->ReadOnly());
        }
    }
}

TEST_F(StoreFailureTest, AFailedTicketIsNotIssuedAndItsNumberIsGivenAgain) {
    FailStatements("INSERT OR REPLACE INTO counters");
    EXPECT_EQ(Ticket("01", "lost"), "");
    EXPECT_EQ(m_core->Waiting("01"), Texts{});
    Heal();
    EXPECT_EQ(Ticket("01", "kept"), "A001");
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A001"});
    ASSERT_EQ(m_store->OpenTickets().size(), 1u);
    EXPECT_EQ(m_store->OpenTickets()[0].name, "kept");
}

// A queue renumbered for an insertion between two neighbours without room is renumbered back:
// moving the same clients between the first two, again and again, uses up the room there, and a
// failing move is tried before each move that succeeds.
TEST_F(StoreFailureTest, ARenumberedQueueIsTakenBackWhole) {
    Morning();
    const std::string moves[] = {
        "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 1",
        "/Cmd TransferQClient /AimQueueId 01 /QClientIds A003 /Position 1"};
    for (int i = 0; i < 48; ++i) {
        const Picture before = Now();
        FailStatements("COMMIT");
        Command(1, "0101", moves[i % 2]);
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), 12012);
        ASSERT_EQ(Now(), before) << "move " << i;
        Heal();
        Command(1, "0101", moves[i % 2]);
        Command(1, "0101", "/Cmd CallAgain");  // a read between: the failures are not in a row
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), -1);
    }
    EXPECT_FALSE(m_core->ReadOnly());
}

TEST_F(StoreFailureTest, RepeatedFailuresMakeTheServerReadOnlyAndEveryDeskIsToldOnce) {
    Morning();
    FailStatements("COMMIT");
    for (int i = 0; i < kStoreFailuresBeforeReadOnly - 1; ++i) {
        Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0102")), 12012);
        EXPECT_FALSE(m_core->ReadOnly());
    }
    // A read between them neither fails nor resets the count.
    Command(2, "0900", "/Cmd GetMessage /Style CallMsg");
    EXPECT_EQ(Kinds(To(Take(), 2, "0900")), Texts{"CallMsg"});

    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    auto sent = Take();
    EXPECT_TRUE(m_core->ReadOnly());
    EXPECT_EQ(Kinds(To(sent, 1, "0102")), (Texts{"Error", "Error"}));
    EXPECT_EQ(GetIntValue(CString(To(sent, 1, "0102")[0]), "/ErrorCode"), 12012);
    EXPECT_EQ(GetIntValue(CString(To(sent, 1, "0102")[1]), "/ErrorCode"), 12013);
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), 12013);
    EXPECT_EQ(ErrorCode(To(sent, 2, "0900")), 12013);
    const Picture before = Now();

    // Healed or not, writes are refused until a restart; reads are answered.
    Heal();
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Ticket("01", "refused");
    sent = Take();
    EXPECT_EQ(Kinds(To(sent, 1, "0101")), Texts{"Error"});
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), 12013);
    EXPECT_EQ(ErrorCode(To(sent, 1, "0102")), 12013);
    EXPECT_EQ(To(sent, 2, "0900"), Texts{});  // told once only
    EXPECT_EQ(Now(), before);
    Command(2, "0900", "/Cmd GetMessage /Style Queues /State WithClient");
    Command(1, "0101", "/Cmd CallAgain");
    sent = Take();
    EXPECT_EQ(Kinds(To(sent, 2, "0900")), (Texts{"Queues", "Sound"}));
}

}  // namespace
}  // namespace qserver
