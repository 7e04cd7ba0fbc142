// Sessions beyond their connection: the resume token of every log-in, the "Resume" command and
// its refusals, the detached session's grace period, and who takes a detached session over.
#include <algorithm>
#include <functional>

#include "CoreFixture.h"
#include "auth/ResumeToken.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

using Texts = std::vector<std::string>;

constexpr time_t kStart = 1767225600;  // 2026-01-01 00:00 UTC

class SessionTest : public CoreTest {
protected:
    // Logs the worker in with the password and returns the resume token of the "Login" answer.
    std::string LogInForToken(int connection, const std::string& address,
                              const std::string& worker) {
        Command(connection, address,
                "/Cmd Login /UserId " + worker + " /Password secret/CallerStyle Doctor /end");
        return Field(First(To(Take(), connection, address), "Login"), "/ResumeToken");
    }
    // Sends "Resume" and returns what the caller received.
    Texts Resume(int connection, const std::string& address, const std::string& worker,
                 const std::string& token) {
        Command(connection, address,
                "/Cmd Resume /UserId " + worker + " /Token " + token + " /CallerStyle Doctor /end");
        return To(Take(), connection, address);
    }

    ScopedClock m_clock{kStart};
};

bool IsTokenText(const std::string& token) {
    return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
           });
}

TEST(ResumeTokenTest, TokensAreRandomAndOnlyTheirSha256IsCompared) {
    // The SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    EXPECT_EQ(HashResumeToken("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string token = NewResumeToken();
    EXPECT_TRUE(IsTokenText(token)) << token;
    EXPECT_NE(NewResumeToken(), token);
    const std::string hash = HashResumeToken(token);
    EXPECT_TRUE(ResumeTokenMatches(token, hash));
    std::string changed = token;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(ResumeTokenMatches(changed, hash));
    EXPECT_FALSE(ResumeTokenMatches(token, ""));
    EXPECT_FALSE(ResumeTokenMatches(token + "0", HashResumeToken(token + "0")));
}

TEST_F(SessionTest, EveryLogInCarriesANewTokenAndItsLifetime) {
    Command(1, "0101", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
    const std::string login = First(To(Take(), 1, "0101"), "Login");
    const std::string first = Field(login, "/ResumeToken");
    EXPECT_TRUE(IsTokenText(first)) << login;
    EXPECT_EQ(Field(login, "/ResumeTtl"), "43200");
    // The records after the head are still what the library reads.
    EXPECT_NE(login.find("`login`"), std::string::npos);
    EXPECT_EQ(Field(login, "/UserId"), "1001");

    // The same worker again: a new token, the first one dead.
    const std::string second = LogInForToken(1, "0101", "1001");
    EXPECT_TRUE(IsTokenText(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(ErrorCode(Resume(2, "0101", "1001", first)), SERVER_ERROR_RESUME_REFUSED);
    // Asking for the log-in info again gives no token: the desk keeps the one it has.
    Command(1, "0101", "/Cmd GetMessage/Style LoginInfo");
    const std::string info = First(To(Take(), 1, "0101"), "Login");
    ASSERT_FALSE(info.empty());
    EXPECT_FALSE(HasKey(CString(info), "/ResumeToken"));
    EXPECT_EQ(ErrorCode(Resume(2, "0101", "1001", second)), -1);
}

TEST_F(SessionTest, AResumeAfterTheLinkDroppedGivesTheSessionBackWithItsClients) {
    Ticket("01", "Zhao");
    Ticket("01", "Qian");
    Ticket("02", "Sun");
    const std::string token = LogInForToken(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001/AimQueueId 1001 /Position -1");
    Command(1, "0101", "/Cmd BeginSrv");
    Command(1, "0101", "/Cmd Pause");
    ASSERT_EQ(m_core->Held("1001"), (Texts{"A002", "A001"}));
    Take();

    m_core->OnDisconnect(1);
    // Detached: the clients stay held, in no queue; the hall is told nothing.
    EXPECT_TRUE(To(Take(), 2, "0900").empty());
    EXPECT_EQ(m_core->Held("1001"), (Texts{"A002", "A001"}));
    EXPECT_TRUE(m_core->Waiting("01").empty());

    m_clock.Advance(m_config.sessions.graceSeconds - 1);
    m_core->Tick();
    const Texts resumed = Resume(3, "0101", "1001", token);
    ASSERT_EQ(Kinds(resumed), (Texts{"Login", "TransferItem", "TransferItem", "CallMsg",
                                     "WaitCount", "ChildCount", "ChildCount"}));
    const std::string newToken = Field(resumed[0], "/ResumeToken");
    EXPECT_TRUE(IsTokenText(newToken));
    EXPECT_NE(newToken, token);
    // The current client first, in service; each from the queue it came from.
    const struct {
        const char* id;
        const char* pos;
        unsigned state;
    } expected[] = {{"A002", "0", kClientCalled | kClientInService}, {"A001", "1", kClientCalled}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& item = resumed[1 + i];
        EXPECT_EQ(Field(item, "/QClientId"), expected[i].id);
        EXPECT_EQ(Field(item, "/OldQueueId"), "01");
        EXPECT_EQ(Field(item, "/NewQueueId"), "1001");
        EXPECT_EQ(Field(item, "/NewPos"), expected[i].pos);
        EXPECT_EQ(Field(item, "/QClientsCount"), "1");
        const std::string record = item.substr(item.find("`QClientData`"));
        EXPECT_EQ(static_cast<unsigned>(GetIntValue(CString(record), "/State")), expected[i].state)
            << record;
    }
    EXPECT_EQ(Field(resumed[3], "/QClientsCount"), "1");
    EXPECT_EQ(Field(resumed[4], "/AllQueue"), "01,0`|`02,1");
    EXPECT_EQ(Field(resumed[5], "/QueueId"), "01");
    EXPECT_EQ(Field(resumed[5], "/Count"), "2");
    EXPECT_EQ(Field(resumed[6], "/Count"), "0");

    // The grace has no hold on a resumed session; it serves on its new connection, still paused
    // (its next call ends the pause, as the hall learns).
    m_clock.Advance(10 * m_config.sessions.graceSeconds);
    m_core->Tick();
    EXPECT_EQ(m_core->Held("1001"), (Texts{"A002", "A001"}));
    // Done with A002; A001 goes back to the head of 01 and is the next one called.
    Command(3, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    const auto sent = Take();
    EXPECT_EQ(Field(First(To(sent, 3, "0101"), "TransferItem"), "/QClientId"), "A001");
    EXPECT_EQ(Field(First(To(sent, 2, "0900"), "PauseState"), "/Pause"), "FALSE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    EXPECT_EQ(m_core->Waiting("02"), Texts{"B001"});
}

TEST_F(SessionTest, RefusedTokensAreAnsweredWith12017AndLeaveTheSessionAlone) {
    struct Case {
        const char* name;
        // Done to the session of worker 1001 at 0101 (connection 1, which is then closed),
        // given its token; returns the token and the address the resume presents.
        std::function<std::pair<std::string, std::string>(const std::string&)> act;
        bool sessionLives;  // the worker's session outlives the case (and keeps A001)
    };
    const Case cases[] = {
        {"replayed: the second use of one token",
         [this](const std::string& token) {
             EXPECT_EQ(ErrorCode(Resume(5, "0101", "1001", token)), -1);
             return std::make_pair(token, std::string("0101"));
         },
         true},
        {"expired",
         [this](const std::string& token) {
             m_clock.Advance(m_config.sessions.tokenTtlSeconds);
             return std::make_pair(token, std::string("0101"));
         },
         true},
        {"after log-off",
         [this](const std::string& token) {
             Command(1, "0101", "/Cmd LogOff /UserId 1001 /end");
             return std::make_pair(token, std::string("0101"));
         },
         false},
        {"after a takeover by another desk",
         [this](const std::string& token) {
             Command(4, "0102", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor");
             EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_LOGGED_IN_ELSEWHERE);
             return std::make_pair(token, std::string("0101"));
         },
         false},
        {"desk A's token at desk B",
         [](const std::string& token) { return std::make_pair(token, std::string("0102")); }, true},
        {"made up",
         [](const std::string&) {
             return std::make_pair(std::string(32, 'a'), std::string("0101"));
         },
         true},
        {"in capitals",
         [](const std::string& token) {
             std::string upper = token;
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return std::make_pair(upper == token ? std::string() : upper, std::string("0101"));
         },
         true},
        {"empty",
         [](const std::string&) { return std::make_pair(std::string(), std::string("0101")); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server each case: the previous case's sessions do not linger.
        m_store = std::make_unique<SqliteStore>("");
        m_core = std::make_unique<ServerCore>(m_config, *m_store, m_out);
        m_clock.Set(kStart);
        Ticket("01", "Zhao");
        const std::string token = LogInForToken(1, "0101", "1001");
        ASSERT_TRUE(IsTokenText(token));
        Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
        const auto [presented, address] = c.act(token);
        m_core->OnDisconnect(1);
        Take();

        testing::internal::CaptureStderr();
        const Texts answer = Resume(6, address, "1001", presented);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(Kinds(answer), Texts{"Error"});
        EXPECT_EQ(ErrorCode(answer), SERVER_ERROR_RESUME_REFUSED);
        EXPECT_NE(log.find("event=resume_refused conn=6 worker=1001 desk=" + address),
                  std::string::npos)
            << log;
        if (!presented.empty()) {
            EXPECT_EQ(log.find(presented), std::string::npos) << "the token was logged: " << log;
        }
        // The refused caller is not logged in.
        Command(6, address, "/Cmd Call /QClientId /QueueId /Done FALSE");
        EXPECT_EQ(ErrorCode(To(Take(), 6, address)), SERVER_ERROR_NOT_LOGGED_IN);
        if (c.sessionLives) {
            EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
            EXPECT_TRUE(m_core->Waiting("01").empty());
        } else {
            EXPECT_TRUE(m_core->Held("1001").empty());
        }
    }
}

TEST_F(SessionTest, ADetachedSessionsClientsReturnToTheHeadOfTheirQueuesWhenTheGraceEnds) {
    for (const char* queue : {"01", "01", "01", "02"}) {
        Ticket(queue, "Visitor");
    }
    const std::string token = LogInForToken(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
    Command(1, "0101", "/Cmd Call /QClientId B001/QueueId 02/Done FALSE");  // A002 back at the tail
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001/AimQueueId 1001 /Position -1");
    ASSERT_EQ(m_core->Held("1001"), (Texts{"B001", "A001"}));
    ASSERT_EQ(m_core->Waiting("01"), (Texts{"A003", "A002"}));
    m_core->OnDisconnect(1);
    Take();

    // Nobody else calls the held clients meanwhile.
    LogIn(3, "0102", "1002");
    Command(3, "0102", "/Cmd Call /QClientId B001/QueueId 02/Done FALSE");
    EXPECT_EQ(ErrorCode(To(Take(), 3, "0102")), SERVER_ERROR_BAD_ARGUMENT);

    m_clock.Advance(m_config.sessions.graceSeconds - 1);
    m_core->Tick();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(m_core->Held("1001"), (Texts{"B001", "A001"}));

    m_clock.Advance(1);
    testing::internal::CaptureStderr();
    m_core->Tick();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("event=session_expired worker=1001 desk=0101 reason=\"not resumed"),
              std::string::npos)
        << log;
    EXPECT_TRUE(m_core->Held("1001").empty());
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A003", "A002"}));
    EXPECT_EQ(m_core->Waiting("02"), Texts{"B001"});
    const Texts hall = To(Take(), 2, "0900");
    const Texts kinds = Kinds(hall);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pre_AddItem"), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "WaitCount"), 1);
    // The session is gone, and its token with it.
    EXPECT_EQ(ErrorCode(Resume(4, "0101", "1001", token)), SERVER_ERROR_RESUME_REFUSED);
}

TEST_F(SessionTest, WhoLogsInWithThePasswordWhileTheSessionIsDetached) {
    struct Case {
        const char* name;
        const char* address;
        const char* worker;
        bool keepsClients;  // the detached session goes on here, with its clients
    };
    const Case cases[] = {
        {"the same worker at the same desk (the desk's program restarted)", "0101", "1001", true},
        {"another worker at the same desk", "0101", "1002", false},
        {"the same worker at another desk", "0102", "1001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_store = std::make_unique<SqliteStore>("");
        m_core = std::make_unique<ServerCore>(m_config, *m_store, m_out);
        Ticket("01", "Zhao");
        Ticket("01", "Qian");
        const std::string token = LogInForToken(1, "0101", "1001");
        Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
        m_core->OnDisconnect(1);
        Take();

        Command(2, c.address,
                std::string("/Cmd Login /UserId ") + c.worker + " /Password secret/CallerStyle x");
        const Texts answer = To(Take(), 2, c.address);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(Kinds(answer)[0], "Login");
        // Taken back, the session sends its client again; else the desk starts with none (the
        // counts of the clients returned to queue 01 follow, as to every caller serving it).
        EXPECT_EQ(First(answer, "TransferItem").empty(), !c.keepsClients);
        EXPECT_TRUE(IsTokenText(Field(answer[0], "/ResumeToken")));
        // Never two sessions of one worker, and never a client held twice.
        EXPECT_EQ(ErrorCode(Resume(3, "0101", "1001", token)), SERVER_ERROR_RESUME_REFUSED);
        if (c.keepsClients) {
            EXPECT_EQ(Field(First(answer, "TransferItem"), "/QClientId"), "A002");
            EXPECT_EQ(m_core->Held("1001"), Texts{"A002"});
            EXPECT_EQ(m_core->Waiting("01"), Texts{"A001"});
        } else {
            EXPECT_TRUE(m_core->Held("1001").empty());
            EXPECT_EQ(m_core->Waiting("01"), (Texts{"A002", "A001"}));
        }
        m_core->OnDisconnect(2);
        m_core->OnDisconnect(3);
    }
}

TEST_F(SessionTest, AResumeOnANewConnectionMovesTheSessionFromTheOldOne) {
    Ticket("01", "Zhao");
    const std::string token = LogInForToken(1, "0101", "1001");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Take();
    // The desk lost its link without the server seeing the connection close.
    Command(2, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle Doctor /end");
    const auto sent = Take();
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_LOGGED_IN_ELSEWHERE);
    EXPECT_EQ(Kinds(To(sent, 2, "0101"))[0], "Login");
    // The session is on the new connection; the old one's close does not touch it.
    m_core->OnDisconnect(1);
    m_clock.Advance(m_config.sessions.graceSeconds);
    m_core->Tick();
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_NOT_LOGGED_IN);
    Command(2, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    EXPECT_EQ(ErrorCode(To(Take(), 2, "0101")), SERVER_ERROR_NOBODY_WAITING);
    EXPECT_TRUE(m_core->Held("1001").empty());
}

}  // namespace
}  // namespace qserver
