// Log-ins through the core: throttled per worker id and per peer across connections, never
// per connection; password checks that answer later (a verifier the test completes by hand),
// and what the log says about failures.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <deque>

#include "CoreFixture.h"
#include "protocol/ErrorCodes.h"

namespace qserver {
namespace {

using Texts = std::vector<std::string>;

const std::string kWrong = "/Cmd Login /UserId 1001 /Password guess/CallerStyle Doctor /end";
const std::string kRight = "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end";
const std::string kRightLi = "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end";

// A verifier whose answers the test gives, in order, when it likes; at most capacity pending.
class ManualVerifier : public PasswordVerifier {
public:
    bool Verify(std::string password, std::string hash, Done done) override {
        if (jobs.size() >= capacity) {
            return false;
        }
        jobs.push_back({VerifyPassword(password, hash), std::move(done)});
        return true;
    }
    // Answers the oldest check.
    void Answer() {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job.second(job.first);
    }
    size_t capacity = 100;
    std::deque<std::pair<bool, Done>> jobs;
};

// The core with a stepped clock; connections 1 and 2 come from the same peer, 3 from another.
class ThrottleTest : public CoreTest {
protected:
    ThrottleTest() {
        m_core->SetClock([this] { return now; });
        m_core->OnConnect(1, "10.0.0.5", 40001);
        m_core->OnConnect(2, "10.0.0.5", 40002);
        m_core->OnConnect(3, "10.0.0.9", 40003);
    }
    // The error code answered to one log-in, or 0 for a "Login"; the message in message.
    int Answer(int connection, const std::string& address, const std::string& login,
               std::string* message = nullptr) {
        Command(connection, address, login);
        const Texts texts = To(Take(), connection, address);
        if (!First(texts, "Login").empty()) {
            return 0;
        }
        if (message) {
            *message = Field(First(texts, "Error"), "/String");
        }
        return ErrorCode(texts);
    }
    int64_t now = 1000000;
};

TEST_F(ThrottleTest, AWorkersDelayGrowsAcrossReconnectsAndNeverClosesTheOtherDesks) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Answer(1, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS)
            << i;  // 3 free, the 4th closes for 1 s
    }
    std::string message;
    EXPECT_EQ(Answer(1, "0101", kRight, &message), SERVER_ERROR_THROTTLED);
    EXPECT_NE(message.find("retry in 1 s"), std::string::npos) << message;
    // The other desk of the same connection (the same peer) logs its own worker in.
    EXPECT_EQ(Answer(1, "0102", kRightLi), 0);
    // Reconnecting, or trying from another peer, does not reset the worker's count.
    m_core->OnDisconnect(1);
    EXPECT_EQ(Answer(2, "0101", kRight), SERVER_ERROR_THROTTLED);
    EXPECT_EQ(Answer(3, "0101", kRight), SERVER_ERROR_THROTTLED);
    // Each failure after the delay doubles it: 2 s, 4 s, 8 s.
    for (const int64_t delay : {1000, 2000, 4000}) {
        now += delay - 1;
        EXPECT_EQ(Answer(2, "0101", kWrong), SERVER_ERROR_THROTTLED) << delay;  // refused unchecked
        now += 1;
        EXPECT_EQ(Answer(2, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS) << delay;
        EXPECT_EQ(Answer(2, "0101", kRight, &message), SERVER_ERROR_THROTTLED);
        EXPECT_NE(message.find("retry in " + std::to_string(delay * 2 / 1000) + " s"),
                  std::string::npos)
            << message;
    }
    // Success after the delay clears the worker's count: three failures are free again.
    now += 8000;
    EXPECT_EQ(Answer(2, "0101", kRight), 0);
    Command(2, "0101", "/Cmd LogOff /UserId 1001 /end");
    Take();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Answer(2, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS);
    }
    EXPECT_EQ(Answer(2, "0101", kRight), 0);
}

TEST_F(ThrottleTest, DelaysStopAtTheCapAndAreForgottenAfterAQuietTime) {
    LoginPolicy policy;
    policy.worker = {1, 1000, 3000, 60000, 16};
    m_core->SetLoginPolicy(policy);
    std::string message;
    EXPECT_EQ(Answer(1, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS);
    for (const int64_t delay : {1000, 2000, 3000, 3000}) {
        EXPECT_EQ(Answer(1, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS);
        EXPECT_EQ(Answer(1, "0101", kRight, &message), SERVER_ERROR_THROTTLED);
        EXPECT_NE(message.find("retry in " + std::to_string(delay / 1000) + " s"),
                  std::string::npos)
            << message;
        now += delay;
    }
    now += 60000;  // quiet: the count is forgotten, one free failure again
    EXPECT_EQ(Answer(1, "0101", kWrong), SERVER_ERROR_BAD_CREDENTIALS);
    EXPECT_EQ(Answer(1, "0101", kRight), 0);
}

TEST_F(ThrottleTest, APeerThatGuessesManyIdsIsClosedAndOtherPeersAreNot) {
    LoginPolicy policy;
    policy.peer.freeFailures = 5;
    m_core->SetLoginPolicy(policy);
    const char* ids[] = {"1001", "1002", "1003", "9001", "7777", "8888"};
    for (const char* id : ids) {
        EXPECT_EQ(Answer(1, "0101",
                         std::string("/Cmd Login /UserId ") + id +
                             " /Password guess/CallerStyle Doctor /end"),
                  SERVER_ERROR_BAD_CREDENTIALS)
            << id;
    }
    EXPECT_EQ(Answer(2, "0102", kRightLi), SERVER_ERROR_THROTTLED);  // the peer, on any connection
    EXPECT_EQ(Answer(3, "0102", kRightLi), 0);                       // another peer
    now += 1000;
    EXPECT_EQ(Answer(2, "0101", kRight), 0);
}

TEST_F(ThrottleTest, EveryFailureIsLoggedWithPeerDeskAndWorkerAndNeverThePassword) {
    testing::internal::CaptureStderr();
    Answer(1, "0101", "/Cmd Login /UserId 1001 /Password Hunter2/CallerStyle Doctor /end");
    Answer(2, "0102", "/Cmd Login /UserId ev\x01il /Password Hunter3/CallerStyle Doctor /end");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("event=login_failed peer=10.0.0.5:40001 desk=0101 worker=1001 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("event=login_failed peer=10.0.0.5:40002 desk=0102 worker=\"ev\\x01il\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Hunter"), std::string::npos) << log;
}

class PendingLoginTest : public ThrottleTest {
protected:
    PendingLoginTest() {
        m_core = std::make_unique<ServerCore>(m_config, *m_store, m_out, &verifier);
        m_core->OnConnect(1, "10.0.0.5", 40001);
        m_core->OnConnect(2, "10.0.0.5", 40002);
        m_core->OnConnect(3, "10.0.0.9", 40003);
    }
    ManualVerifier verifier;
};

// The caller's texts that come while its check runs wait, and are answered in order after it;
// another caller of the same connection is served meanwhile.
TEST_F(PendingLoginTest, TheLogInIsFinishedWhenTheCheckAnswersAndTheCallersTextsFollowInOrder) {
    Command(1, "0101", kRight);
    EXPECT_TRUE(To(Take(), 1, "0101").empty());  // nothing until the check answers
    ASSERT_EQ(verifier.jobs.size(), 1u);
    Command(1, "0101", "/Cmd GetMessage /Style Queues");
    Command(1, "0101", kRight);  // a second log-in of the same worker
    Command(1, "0101", "/Cmd GetMessage /Style CallMsg");
    Command(1, "0102", "/Cmd GetMessage /Style LoginInfo");  // another desk: answered now
    auto sent = Take();
    EXPECT_TRUE(To(sent, 1, "0101").empty());
    EXPECT_EQ(ErrorCode(To(sent, 1, "0102")), SERVER_ERROR_NOT_LOGGED_IN);
    EXPECT_EQ(verifier.jobs.size(), 1u);  // the second log-in waits, unchecked
    verifier.Answer();
    EXPECT_EQ(Kinds(To(Take(), 1, "0101")), (Texts{"Login", "Queues"}));
    ASSERT_EQ(verifier.jobs.size(), 1u);  // now the second log-in is checked; CallMsg waits
    verifier.Answer();
    EXPECT_EQ(Kinds(To(Take(), 1, "0101")), (Texts{"Login", "CallMsg"}));
    EXPECT_TRUE(verifier.jobs.empty());
}

// A connection that closes while its caller's check runs: the answer changes nothing, its
// waiting texts are dropped, and the worker is not logged in anywhere.
TEST_F(PendingLoginTest, AnAnswerForACallerThatLeftMeanwhileChangesNothing) {
    Command(1, "0101", kRight);
    Command(1, "0101", "/Cmd GetMessage /Style Queues");  // waits for the check
    m_core->OnDisconnect(1);
    Take();
    verifier.Answer();
    EXPECT_TRUE(Take().empty());
    // The worker can log in at another desk without a 12010 to anybody.
    Command(3, "0103", kRight);
    verifier.Answer();
    const auto sent = Take();
    EXPECT_EQ(Kinds(To(sent, 3, "0103")), Texts{"Login"});
    EXPECT_EQ(sent.size(), 1u);
    // The same connection id used again starts clean: nothing waits for it.
    m_core->OnConnect(1, "10.0.0.5", 40009);
    Command(1, "0101", "/Cmd GetMessage /Style LoginInfo");
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_NOT_LOGGED_IN);
}

TEST_F(PendingLoginTest, ChecksAreBoundedPerPeerAndByTheVerifier) {
    // Four checks of one peer at a time (in this test); the fifth desk of that peer waits its
    // turn.
    LoginPolicy policy;
    policy.pendingPerPeer = 4;
    m_core->SetLoginPolicy(policy);
    const char* desks[] = {"0101", "0102", "0103", "0900"};
    for (const char* desk : desks) {
        Command(1, desk, kWrong);
    }
    Command(2, "0101", kWrong);
    EXPECT_EQ(ErrorCode(To(Take(), 2, "0101")), SERVER_ERROR_THROTTLED);
    EXPECT_EQ(verifier.jobs.size(), 4u);
    verifier.capacity = 4;  // full: another peer is told the server is busy
    std::string message;
    EXPECT_EQ(Answer(3, "0101", kRight, &message), SERVER_ERROR_THROTTLED);
    EXPECT_NE(message.find("busy"), std::string::npos) << message;
    while (!verifier.jobs.empty()) {
        verifier.Answer();
    }
    EXPECT_EQ(Kinds(To(Take(), 1, "0900")), Texts{"Error"});
    verifier.capacity = 100;
    Command(3, "0103", kRightLi);
    verifier.Answer();
    EXPECT_EQ(Kinds(To(Take(), 3, "0103")), Texts{"Login"});
}

// An output that, as the network does, opens the core's turn when the core asks to join it.
class TurnOutput : public Output {
public:
    explicit TurnOutput(RecordingOutput& record) : m_record(record) {}
    void Send(int connection, const std::string& text) override { m_record.Send(connection, text); }
    void JoinTurn() override {
        ++joins;
        core->BeginTurn();
    }
    ServerCore* core = nullptr;
    int joins = 0;

private:
    RecordingOutput& m_record;
};

// Answers of password checks that come together (one wake-up of the pool) finish their log-ins in
// the loop's turn: one commit for all of them, and no answer leaves before it.
TEST_F(ThrottleTest, LogInsAnsweredTogetherAreOneGroupAndAnsweredAtItsCommit) {
    TurnOutput output(m_out);
    ManualVerifier verifier;
    m_core = std::make_unique<ServerCore>(m_config, *m_store, output, &verifier);
    output.core = m_core.get();
    m_core->SetClock([this] { return now; });  // the group is not closed by its age
    const struct {
        int connection;
        const char* address;
        std::string login;
    } desks[] = {{1, "0101", kRight},
                 {2, "0102", kRightLi},
                 {3, "0103", "/Cmd Login /UserId 1003 /Password secret/CallerStyle Doctor /end"}};
    for (const auto& desk : desks) {
        m_core->OnConnect(desk.connection, "10.0.0.5", 40000 + desk.connection);
        Command(desk.connection, desk.address, desk.login);
    }
    ASSERT_EQ(verifier.jobs.size(), 3u);
    EXPECT_TRUE(Take().empty());
    int commits = 0;
    m_store->SetWriteFault([&commits](const char* sql) {
        commits += std::string(sql) == "COMMIT" ? 1 : 0;
        return SQLITE_OK;
    });
    while (!verifier.jobs.empty()) {
        verifier.Answer();
    }
    EXPECT_EQ(output.joins, 3);
    EXPECT_EQ(commits, 0);
    EXPECT_TRUE(Take().empty());  // nothing is answered before its group is committed
    m_core->EndTurn();
    EXPECT_EQ(commits, 1);
    const auto sent = Take();
    for (const auto& desk : desks) {
        EXPECT_EQ(Kinds(To(sent, desk.connection, desk.address)), Texts{"Login"}) << desk.address;
    }
    std::vector<std::string> stored;
    for (const SessionRow& row : m_store->Sessions()) {
        stored.push_back(row.deskAddress + " " + row.workerId);
    }
    EXPECT_EQ(stored, (Texts{"0101 1001", "0102 1002", "0103 1003"}));
}

}  // namespace
}  // namespace qserver
