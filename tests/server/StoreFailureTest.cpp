// A command whose store transaction fails is taken back whole: the model (waiting and held
// lists, ticket numbers, queue states, sessions) and the store are what they were before it, no
// caller receives an event of it, and the requester is told 12012. After repeated failures the
// core turns read-only. Failures are injected at the store's fault seam, at each kind of
// statement a command runs.
//
// The commands of one turn (BeginTurn ... EndTurn) are one transaction: their answers are those
// of one transaction per command, they leave after the one commit, a command that fails inside
// the group is taken back alone, and a failed commit takes the whole group back.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "CoreFixture.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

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
    std::vector<std::string> sessions;  // "worker desk token-hash paused wait-list detached-at"

    bool operator==(const Picture& other) const {
        return waiting == other.waiting && held == other.held && openRows == other.openRows &&
               events == other.events && scores == other.scores && counters == other.counters &&
               states == other.states && sessions == other.sessions;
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
    // withTokens false: the sessions without their token hashes (random at every log-in), to
    // compare runs of the same commands.
    Picture Now(bool withTokens = true) {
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
        for (const SessionRow& row : m_store->Sessions()) {
            std::string waitList;
            for (const std::string& id : row.waitList) {
                waitList += id + ",";
            }
            picture.sessions.push_back(row.workerId + " " + row.deskAddress + " " +
                                       (withTokens ? row.tokenHash : "") + " " +
                                       (row.paused ? "paused " : "- ") + waitList + " " +
                                       std::to_string(row.detachedAt));
        }
        return picture;
    }
    // Fails every statement whose SQL begins with prefix (with SQLite's "disk full", or with
    // result: SQLITE_OK only counts them); hits counts them.
    void FailStatements(const std::string& prefix, int result = SQLITE_FULL) {
        hits = 0;
        m_store->SetWriteFault([this, prefix, result](const char* sql) {
            const bool hit = std::string(sql).rfind(prefix, 0) == 0;
            hits += hit ? 1 : 0;
            return hit ? result : SQLITE_OK;
        });
    }
    // The commands, as one turn of the network (one group) or one by one.
    // A turn's group is cut by its clock too: the clock stands still in it, for a slow build.
    void Run(const std::vector<std::pair<std::string, std::string>>& commands, bool asOneTurn) {
        if (asOneTurn) {
            m_core->SetClock([] { return int64_t{0}; });
            m_core->BeginTurn();
        }
        for (const auto& [address, command] : commands) {
            Command(address == "0900" ? 2 : 1, address, command);
        }
        if (asOneTurn) {
            EXPECT_TRUE(m_out.sent.empty()) << "answered before the commit";
            m_core->EndTurn();
        }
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
        {"pause", "0101", "/Cmd Pause"},
        {"log off holding a client", "0101", "/Cmd LogOff"},
        {"another worker takes the desk", "0101",
         "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end"},
    };
    const char* statements[] = {"BEGIN",
                                "INSERT INTO events",
                                "INSERT OR REPLACE INTO tickets",
                                "INSERT OR REPLACE INTO sessions",
                                "DELETE FROM sessions",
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
            EXPECT_EQ(ErrorCode(To(sent, 1, c.address)), SERVER_ERROR_STORE_FAILED);
            EXPECT_EQ(Now(), before);

            // The model is whole: the command succeeds now, and changes what it changes.
            Heal();
            Command(1, c.address, c.command);
            const auto healed = Take();
            EXPECT_NE(ErrorCode(To(healed, 1, c.address)), SERVER_ERROR_STORE_FAILED);
            EXPECT_FALSE(Now() == before) << Now();
            EXPECT_FALSE(m_core->ReadOnly());
        }
    }
}

// A command taken back after its commit failed puts its sessions back whole, also as the core
// finds them to route events: the desk and the hall are told of a new ticket in their queue, and
// the desk's worker is found by its id again.
TEST_F(StoreFailureTest, ATakenBackLogOffLeavesTheDeskAndTheHallToldOfTheirQueues) {
    for (const char* command :
         {"/Cmd LogOff", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end"}) {
        SCOPED_TRACE(command);
        Restart();
        Morning();
        FailStatements("COMMIT");
        Command(1, "0101", command);
        ASSERT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_STORE_FAILED);
        Heal();

        Ticket("01", "z");
        const auto sent = Take();
        for (const auto& [connection, address] :
             {std::pair<int, const char*>{1, "0101"}, {2, "0900"}}) {
            const std::vector<std::string> texts = To(sent, connection, address);
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
                return text.find("/Data WaitCount") != std::string::npos;
            })) << address;
        }
        EXPECT_EQ(m_core->Held("1001"), std::vector<std::string>{"A001"});
        Command(1, "0101", "/Cmd EndSrv /MinQueueId ");
        EXPECT_NE(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_NOT_LOGGED_IN);  // still logged in
        EXPECT_TRUE(m_core->Held("1001").empty());
    }
}

// A pause whose commit fails tells the hall nothing; healed, the same pause is told: what the hall
// was told of the desk is taken back with the group.
TEST_F(StoreFailureTest, ADeskStateOfATakenBackGroupIsToldWhenTheChangeIsMadeAgain) {
    Morning();
    FailStatements("COMMIT");
    Command(1, "0101", "/Cmd Pause");
    auto sent = Take();
    ASSERT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_STORE_FAILED);
    EXPECT_EQ(First(To(sent, 2, "0900"), "DeskState"), "");
    Heal();
    Command(1, "0101", "/Cmd Pause");
    sent = Take();
    EXPECT_EQ(First(To(sent, 2, "0900"), "DeskState"),
              "/Data DeskState/All FALSE/`desk`/PhyAddr 0101/WndName Room one/State paused");
}

// A resume whose session row cannot be written leaves the session detached with the token it
// had: the desk is told 12012 and nothing else, and the same token resumes once the store heals.
TEST_F(StoreFailureTest, AFailedResumeLeavesTheSessionDetachedWithItsToken) {
    Ticket("01", "a");
    Command(1, "0101", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
    const std::string token = Field(First(To(Take(), 1, "0101"), "Login"), "/ResumeToken");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    m_core->OnDisconnect(1);
    Take();
    const Picture before = Now();
    const std::string resume =
        "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle Doctor /end";
    for (const char* statement : {"INSERT OR REPLACE INTO sessions", "COMMIT"}) {
        SCOPED_TRACE(statement);
        FailStatements(statement);
        Command(2, "0101", resume);
        const auto sent = Take();
        ASSERT_EQ(sent.size(), 1u) << sent.back().second;
        EXPECT_EQ(ErrorCode(To(sent, 2, "0101")), SERVER_ERROR_STORE_FAILED);
        EXPECT_EQ(Now(), before);
        // The caller is not logged in; the session is still the detached one.
        Heal();
        Command(2, "0101", "/Cmd CallAgain");
        EXPECT_EQ(ErrorCode(To(Take(), 2, "0101")), SERVER_ERROR_NOT_LOGGED_IN);
    }
    Command(2, "0101", resume);
    const Texts answer = To(Take(), 2, "0101");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(Kinds(answer)[0], "Login");
    EXPECT_EQ(Field(First(answer, "TransferItem"), "/QClientId"), "A001");
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
}

// The log-off at the end of a grace period is a command of the server: when the store cannot
// write it, the clients stay held (in memory as in the store) and the next tick tries again.
TEST_F(StoreFailureTest, AGraceLogOffThatCannotBeWrittenIsTriedAgainAtTheNextTick) {
    ScopedClock clock(1767225600);
    Morning();
    m_core->OnDisconnect(1);  // Room 1 (holding A001) and Room 2 are detached
    Take();
    clock.Advance(m_config.sessions.graceSeconds);
    const Picture before = Now();
    FailStatements("COMMIT");
    m_core->Tick();
    EXPECT_GT(hits, 0);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    Heal();
    m_core->Tick();
    EXPECT_TRUE(m_core->Held("1001").empty());
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A002", "A003", "A004"}));
    EXPECT_TRUE(m_store->Sessions().size() == 1u && m_store->Sessions()[0].workerId == "9001");
    // The hall learns of the return once, when it was written.
    EXPECT_FALSE(To(Take(), 2, "0900").empty());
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
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_STORE_FAILED);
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
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0102")), SERVER_ERROR_STORE_FAILED);
        EXPECT_FALSE(m_core->ReadOnly());
    }
    // A read between them neither fails nor resets the count.
    Command(2, "0900", "/Cmd GetMessage /Style CallMsg");
    EXPECT_EQ(Kinds(To(Take(), 2, "0900")), Texts{"CallMsg"});

    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    auto sent = Take();
    EXPECT_TRUE(m_core->ReadOnly());
    EXPECT_EQ(Kinds(To(sent, 1, "0102")), (Texts{"Error", "Error"}));
    EXPECT_EQ(GetIntValue(CString(To(sent, 1, "0102")[0]), "/ErrorCode"),
              SERVER_ERROR_STORE_FAILED);
    EXPECT_EQ(GetIntValue(CString(To(sent, 1, "0102")[1]), "/ErrorCode"), SERVER_ERROR_READ_ONLY);
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_READ_ONLY);
    EXPECT_EQ(ErrorCode(To(sent, 2, "0900")), SERVER_ERROR_READ_ONLY);
    const Picture before = Now();

    // Healed or not, writes are refused until a restart; reads are answered.
    Heal();
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Ticket("01", "refused");
    sent = Take();
    EXPECT_EQ(Kinds(To(sent, 1, "0101")), Texts{"Error"});
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_READ_ONLY);
    EXPECT_EQ(ErrorCode(To(sent, 1, "0102")), SERVER_ERROR_READ_ONLY);
    EXPECT_EQ(To(sent, 2, "0900"), Texts{});  // told once only
    EXPECT_EQ(Now(), before);
    Command(2, "0900", "/Cmd GetMessage /Style Queues /State WithClient");
    Command(1, "0101", "/Cmd CallAgain");
    sent = Take();
    EXPECT_EQ(Kinds(To(sent, 2, "0900")), (Texts{"Queues", "DeskState", "Sound"}));
}

// A turn's commands run as one transaction, with a savepoint for each that writes, and answer
// exactly what they answer one transaction each: the same texts to every caller, in the same
// order, and the same model and rows.
TEST_F(StoreFailureTest, ATurnIsOneTransactionAndAnswersAsOneTransactionPerCommand) {
    ScopedClock clock(1767225600);
    const std::vector<std::pair<std::string, std::string>> turn = {
        {"0101", "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 0"},
        {"0102", "/Cmd Call /QClientId /QueueId /Done FALSE"},
        {"0900", "/Cmd GetMessage /Style CallMsg"},
        {"0101", "/Cmd Call /QClientId /QueueId /Done TRUE"},
        {"0101", "/Cmd AddWaitQClient /QClientId A003"},
        {"0101", "/Cmd QueueState /QueueId 02 /State 1"},
    };
    Morning();
    Run(turn, false);
    const auto alone = Take();
    const Picture expected = Now(false);

    Restart();
    Morning();
    FailStatements("", SQLITE_OK);
    std::vector<std::string> statements;
    m_store->SetWriteFault([&statements](const char* sql) {
        statements.push_back(sql);
        return SQLITE_OK;
    });
    Run(turn, true);
    EXPECT_EQ(Take(), alone);
    EXPECT_EQ(Now(false), expected);
    const auto count = [&statements](const std::string& prefix) {
        return std::count_if(statements.begin(), statements.end(),
                             [&](const std::string& sql) { return sql.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("BEGIN"), 1);
    EXPECT_EQ(count("COMMIT"), 1);
    EXPECT_EQ(count("SAVEPOINT"), 5);  // the read writes nothing
    EXPECT_EQ(count("RELEASE"), 5);
    EXPECT_EQ(count("ROLLBACK"), 0);
}

// A command whose writes fail inside a group is taken back alone: the commands before it (one of
// which changed the same queue and session) and after it stand, as if it had not been sent, and
// only its requester hears of it, with 12012.
TEST_F(StoreFailureTest, ACommandThatFailsInsideAGroupIsTakenBackAlone) {
    ScopedClock clock(1767225600);
    const std::pair<std::string, std::string> before = {
        "0101", "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 0"};
    const std::pair<std::string, std::string> failing = {
        "0101", "/Cmd Call /QClientId /QueueId /Done TRUE"};
    const std::pair<std::string, std::string> after = {"0102",
                                                       "/Cmd Call /QClientId /QueueId /Done FALSE"};
    Morning();
    Run({before}, false);
    const auto first = Take();
    Run({after}, false);
    const auto last = Take();
    const Picture expected = Now(false);

    Restart();
    Morning();
    m_core->SetClock([] { return int64_t{0}; });
    m_core->BeginTurn();
    Command(1, before.first, before.second);
    FailStatements("INSERT INTO events");
    Command(1, failing.first, failing.second);
    EXPECT_GT(hits, 0);
    Heal();
    Command(1, after.first, after.second);
    EXPECT_TRUE(m_out.sent.empty());
    m_core->EndTurn();
    const auto sent = Take();
    EXPECT_EQ(Now(false), expected);
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A004", "A002", "A003"}));
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    EXPECT_EQ(m_core->Held("1002"), Texts{"B001"});
    // Every caller but the requester got what it gets without the failing command; the requester
    // too, with 12012 between the two commands' texts.
    for (const auto& [connection, address] :
         {std::pair<int, std::string>{2, "0900"}, {1, "0102"}}) {
        Texts alone = To(first, connection, address);
        const Texts then = To(last, connection, address);
        alone.insert(alone.end(), then.begin(), then.end());
        EXPECT_EQ(To(sent, connection, address), alone) << address;
    }
    Texts requester = To(first, 1, "0101");
    const size_t failedAt = requester.size();
    const Texts then = To(last, 1, "0101");
    requester.insert(requester.end(), then.begin(), then.end());
    Texts got = To(sent, 1, "0101");
    ASSERT_EQ(got.size(), requester.size() + 1);
    EXPECT_EQ(ErrorCode({got[failedAt]}), SERVER_ERROR_STORE_FAILED);
    got.erase(got.begin() + static_cast<long>(failedAt));
    EXPECT_EQ(got, requester);
    EXPECT_FALSE(m_core->ReadOnly());
}

// A group's event rows are written at its commit, many in one statement. When that statement
// fails and the transaction stands, the rows go in one at a time and the group stands as it
// would have: the same texts, model and rows. When they fail one at a time too, the group is
// taken back whole, and every requester is told 12012.
TEST_F(StoreFailureTest, TheGroupsEventRowsFailingAtTheCommitAreWrittenOneByOneOrTakeTheGroupBack) {
    ScopedClock clock(1767225600);
    const std::vector<std::pair<std::string, std::string>> turn = {
        {"0101", "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 0"},
        {"0102", "/Cmd Call /QClientId /QueueId /Done FALSE"},
        {"0101", "/Cmd Call /QClientId /QueueId /Done TRUE"},
        {"0101", "/Cmd BeginSrv"},
        {"0101", "/Cmd Call /QClientId /QueueId /Done TRUE"},
    };
    const auto rows = [this] {
        std::vector<std::string> all;
        for (const TicketEvent& event : m_store->Events()) {
            all.push_back(std::to_string(event.uid) + " " + event.kind + " " + event.queueId + " " +
                          event.workerId + " " + std::to_string(event.at));
        }
        return all;
    };
    Morning();
    const size_t morningRows = rows().size();
    Run(turn, false);
    const auto alone = Take();
    const Picture expected = Now(false);
    const std::vector<std::string> rowsExpected = rows();
    ASSERT_GE(rowsExpected.size(), morningRows + 4) << "too few rows for a statement of many";

    const std::string one = SqliteStore::kInsertEvent;
    const struct {
        const char* name;
        bool failOne;  // the statement of one row fails too
    } cases[] = {{"the statement of many rows fails", false}, {"every row fails", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Morning();
        const Picture before = Now(false);
        const std::vector<std::string> rowsBefore = rows();
        m_core->SetClock([] { return int64_t{0}; });
        m_core->BeginTurn();
        for (const auto& [address, command] : turn) {
            Command(1, address, command);
        }
        int many = 0;
        int single = 0;
        m_store->SetWriteFault([&](const char* sql) {
            const std::string text = sql;
            if (text.size() > one.size() && text.rfind(one, 0) == 0) {
                ++many;
                return SQLITE_FULL;
            }
            if (text == one) {
                ++single;
                return c.failOne ? SQLITE_FULL : SQLITE_OK;
            }
            return SQLITE_OK;
        });
        m_core->EndTurn();
        const auto sent = Take();
        EXPECT_EQ(many, 1);
        if (!c.failOne) {
            EXPECT_GE(single, 4);
            EXPECT_EQ(sent, alone);
            EXPECT_EQ(Now(false), expected);
            EXPECT_EQ(rows(), rowsExpected);
            EXPECT_FALSE(m_core->ReadOnly());
            continue;
        }
        EXPECT_EQ(single, 1);
        EXPECT_EQ(Now(false), before);
        EXPECT_EQ(rows(), rowsBefore);
        std::vector<int> codes;
        for (const std::string& text : To(sent, 1, "0101")) {
            codes.push_back(ErrorCode({text}));
        }
        EXPECT_EQ(codes, std::vector<int>(4, SERVER_ERROR_STORE_FAILED));
        EXPECT_EQ(ErrorCode(To(sent, 1, "0102")), SERVER_ERROR_STORE_FAILED);
        EXPECT_EQ(To(sent, 2, "0900"), Texts{}) << "the hall saw an event of the group";
    }
}

// A group whose commit fails is taken back whole, in memory and in the store: every requester is
// told 12012 for each of its commands (a read too: its answer described what was not kept), a
// command that failed alone keeps its own answer and a refused text its refusal, and no caller
// receives an event of the group. The same group, healed, then goes through.
TEST_F(StoreFailureTest, AFailedGroupCommitAnswersEveryCommandWith12012AndTakesTheGroupBack) {
    Morning();
    const Picture before = Now();
    m_core->SetClock([] { return int64_t{0}; });
    m_core->BeginTurn();
    Command(1, "0101", "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 0");
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Command(2, "0900", "/Cmd GetMessage /Style CallMsg");
    m_core->OnText(2, "no routing field");
    FailStatements("INSERT INTO events");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    FailStatements("COMMIT");
    m_core->EndTurn();
    EXPECT_EQ(hits, 1);
    const auto sent = Take();
    const auto codes = [this, &sent](int connection, const std::string& address) {
        std::vector<int> found;
        for (const std::string& text : To(sent, connection, address)) {
            found.push_back(Field(text, "/Data") == "Error" ? ErrorCode({text}) : 0);
        }
        return found;
    };
    EXPECT_EQ(codes(1, "0101"),
              (std::vector<int>{SERVER_ERROR_STORE_FAILED, SERVER_ERROR_STORE_FAILED}));
    EXPECT_EQ(codes(1, "0102"), std::vector<int>{SERVER_ERROR_STORE_FAILED});
    EXPECT_EQ(codes(2, "0900"), std::vector<int>{SERVER_ERROR_STORE_FAILED});
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[3].first, 2);  // the refusal, in its place
    EXPECT_EQ(
        GetIntValue(CString(sent[3].second.substr(sent[3].second.find("/Data"))), "/ErrorCode"),
        SERVER_ERROR_NO_ROUTING_FIELD);
    EXPECT_EQ(Now(), before);
    EXPECT_FALSE(m_core->ReadOnly());

    Heal();
    m_core->BeginTurn();
    Command(1, "0101", "/Cmd TransferQClient /AimQueueId 01 /QClientIds A004 /Position 0");
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    m_core->EndTurn();
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), -1);
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A004", "A002", "A003"}));
    EXPECT_EQ(m_core->Held("1002"), Texts{"B001"});
}

// A turn of many commands is committed in groups of kMaxGroupCommands at most: the first group's
// answers leave before the turn ends.
TEST_F(StoreFailureTest, ALongTurnIsCommittedInBoundedGroups) {
    m_config.limits.ticketsPerQueuePerMinute = kMaxRate;
    ASSERT_EQ(m_core->Reload(m_config), "");  // the core holds a copy of its configuration
    KioskLogIn(3, "k1");
    FailStatements("COMMIT", SQLITE_OK);
    m_core->BeginTurn();
    const size_t tickets = kMaxGroupCommands + kMaxGroupCommands / 2;
    for (size_t i = 0; i < tickets; ++i) {
        Command(3, "k1", "/Cmd AddClient /QueueId 01 /Name n" + std::to_string(i));
    }
    // The clock may have cut a group short as well: at least the full groups were committed.
    EXPECT_GE(hits, 1);
    EXPECT_GE(To(m_out.sent, 3, "k1").size(), kMaxGroupCommands);
    if (hits == 1) {
        // Only the bound of commands cut the turn: the last group waits for the turn's end. (On
        // a slow machine the clock cuts every group, and its last one may be committed already.)
        EXPECT_LT(To(m_out.sent, 3, "k1").size(), tickets);
    }
    m_core->EndTurn();
    EXPECT_GE(hits, 2);
    EXPECT_EQ(Kinds(To(Take(), 3, "k1")), Texts(tickets, "Ticket"));
    EXPECT_EQ(m_core->Waiting("01").size(), tickets);
    EXPECT_EQ(m_store->OpenTickets().size(), tickets);
}

}  // namespace
}  // namespace qserver
