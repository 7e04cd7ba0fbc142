// The real server against hostile peers: an anonymous ticket flood, a kiosk past its rates, a
// display asking for a queue list beyond the frame limit, desks acting on queues and clients that
// are not theirs, forged scores, and configurations that would remove a bound.
#include <set>

#include "AttackFixture.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"

namespace attacks {
namespace {

// The answer to command: its "Error", or empty when it was taken without one. An unknown command
// after it is the fence: its 12001 comes after whatever the command caused, in order.
std::string Refusal(Peer& peer, const std::string& address, const std::string& command) {
    peer.Send(address, command);
    peer.Send(address, "/Cmd Fence");
    std::string refusal;
    for (;;) {
        const std::string answer = peer.Await(address, {});
        if (answer.empty()) {
            ADD_FAILURE() << "no answer to " << command;
            return refusal;
        }
        if (Field(answer, "/String").find("Fence") != std::string::npos) {
            return refusal;
        }
        EXPECT_TRUE(refusal.empty()) << "two errors for " << command;
        refusal = answer;
    }
}

// The waiting count the caller's call message gives now (the last one before the fence).
long WaitingCount(Peer& peer, const std::string& address) {
    peer.Send(address, "/Cmd GetMessage /Style CallMsg");
    peer.Send(address, "/Cmd Fence");
    long count = -1;
    for (;;) {
        const std::string answer = peer.Await(address, {"CallMsg"});
        if (answer.empty() || Field(answer, "/String").find("Fence") != std::string::npos) {
            return count;
        }
        count = GetIntValue(CString(answer), "/QClientsCount");
    }
}

int RefusalCode(Peer& peer, const std::string& address, const std::string& command) {
    const std::string refusal = Refusal(peer, address, command);
    return refusal.empty() ? 0 : ErrorCode(refusal);
}

class PeerAttacksTest : public ::testing::Test {
protected:
    void Start(const qserver::Config& config) {
        server = std::make_unique<Server>(dir, config);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }
    std::string Ticket(Peer& kiosk, const std::string& queueId, const std::string& name = "n") {
        return kiosk.Ask("K01", "/Cmd AddClient /QueueId " + queueId + " /Name " + name,
                         {"Ticket"});
    }
    std::unique_ptr<Peer> Kiosk() {
        auto kiosk = std::make_unique<Peer>(server->Port());
        EXPECT_EQ(Field(kiosk->Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"),
                  "KioskLogin");
        return kiosk;
    }
    std::unique_ptr<Peer> Desk(const std::string& address, const std::string& worker) {
        auto desk = std::make_unique<Peer>(server->Port());
        EXPECT_EQ(Field(desk->Ask(address, LoginCommand(worker), {"Login"}), "/Data"), "Login");
        return desk;
    }

    TempDir dir;
    std::unique_ptr<Server> server;
};

TEST_F(PeerAttacksTest, TicketsComeOnlyFromKiosksWithinTheirRates) {
    qserver::Config config = qserver::SampleClinic();
    config.limits.ticketsPerQueuePerMinute = 40;
    Start(config);

    // Anonymous and worker peers get no ticket; nothing is queued.
    Peer anonymous(server->Port());
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(
            ErrorCode(anonymous.Ask("kiosk", "/Cmd AddClient /QueueId 01 /Name flood", {"Ticket"})),
            12003);
    }
    auto desk = Desk("0101", "1001");
    EXPECT_EQ(ErrorCode(desk->Ask("0101", "/Cmd AddClient /QueueId 01 /Name x", {"Ticket"})),
              12003);
    EXPECT_EQ(WaitingCount(*desk, "0101"), 0);

    // The sample kiosk issues 30 tickets a minute; the queue takes 40 from all kiosks.
    auto kiosk = Kiosk();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(Field(Ticket(*kiosk, i % 3 == 0 ? "02" : "01"), "/Data"), "Ticket") << i;
    }
    const std::string refused = Ticket(*kiosk, "01");
    EXPECT_EQ(ErrorCode(refused), 12015);
    EXPECT_NE(Field(refused, "/String").find("retry in"), std::string::npos);
    EXPECT_EQ(WaitingCount(*desk, "0101"), 20);  // 01 only: ten went to 02

    // A wrong secret is refused, and guessing is throttled (new log-ins of the kiosk wait too;
    // the one logged in keeps its right).
    Peer guesser(server->Port());
    std::vector<int> codes;
    for (int i = 0; i < 7; ++i) {
        codes.push_back(ErrorCode(guesser.Ask(
            "K01", "/Cmd KioskLogin /KioskId K01 /Secret guess" + std::to_string(i), {})));
    }
    EXPECT_EQ(codes, (std::vector<int>{12006, 12006, 12006, 12006, 12006, 12015, 12015}));
    EXPECT_NE(server->Log().find("event=kiosk_login_failed kiosk=K01 "), std::string::npos);
    EXPECT_EQ(server->Log().find("guess"), std::string::npos) << "a secret in the log";

    EXPECT_EQ(ErrorCode(Ticket(*kiosk, "02")), 12015);  // still its rate, not its log-in
}

TEST_F(PeerAttacksTest, AQueueRateHoldsForEveryKioskTogether) {
    qserver::Config config = qserver::SampleClinic();
    config.limits.ticketsPerQueuePerMinute = 5;
    Start(config);
    auto kiosk = Kiosk();
    auto second = Kiosk();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Field(Ticket(i % 2 ? *kiosk : *second, "01"), "/Data"), "Ticket");
    }
    EXPECT_EQ(ErrorCode(Ticket(*kiosk, "01")), 12015);
    EXPECT_EQ(ErrorCode(Ticket(*second, "01")), 12015);
    EXPECT_EQ(Field(Ticket(*kiosk, "02"), "/Data"), "Ticket");
}

// A kiosk whose list names Surgery (02) only issues no ticket for another queue, whatever the
// queue id says: each is refused with 12009, nothing is queued and no number is used up.
TEST_F(PeerAttacksTest, AKioskIssuesTicketsOnlyForItsOwnQueues) {
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).queues = {"02"};
    Start(config);
    auto kiosk = Kiosk();
    for (const char* queueId : {"01", "03", "", "02,01", "0"}) {
        const std::string refused = Ticket(*kiosk, queueId);
        EXPECT_EQ(ErrorCode(refused), 12009) << queueId << ": " << refused;
        EXPECT_EQ(Field(refused, "/QClientId"), "") << queueId;
    }
    auto wang = Desk("0101", "1001");   // serves 01 and 03
    auto zhang = Desk("0103", "1003");  // serves 02
    EXPECT_EQ(WaitingCount(*wang, "0101"), 0);
    EXPECT_EQ(WaitingCount(*zhang, "0103"), 0);
    EXPECT_EQ(Field(Ticket(*kiosk, "02"), "/QClientId"), "B001");
    EXPECT_EQ(WaitingCount(*zhang, "0103"), 1);
    auto hall = Desk("0900", "9001");
    const std::string queues =
        hall->Ask("0900", "/Cmd GetMessage /Style Queues /State WithClient", {"Queues"});
    size_t tickets = 0;
    for (size_t at = 0; (at = queues.find("`qClient`", at)) != std::string::npos; ++at) {
        ++tickets;
    }
    EXPECT_EQ(tickets, 1u) << queues;
}

// The hall display's list of queues full of long names stays within the frame limit: the
// connection and its callers stay, and the list says how many clients it left out.
TEST_F(PeerAttacksTest, AQueueListNeverPassesTheFrameLimit) {
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    config.limits.maxTextBytes = 64 * 1024;
    config.limits.maxSendQueueBytes = 1024 * 1024;
    Start(config);
    auto kiosk = Kiosk();
    const std::string name(64, 'W');
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(Field(Ticket(*kiosk, std::to_string(i % 3 + 1).insert(0, "0"), name), "/Data"),
                  "Ticket");
    }
    auto hall = Desk("0900", "9001");
    const std::string queues =
        hall->Ask("0900", "/Cmd GetMessage /Style Queues /State WithClient", {"Queues"});
    ASSERT_EQ(Field(queues, "/Data"), "Queues");
    EXPECT_LE(queues.size(), config.limits.maxTextBytes);
    const long omitted = GetIntValue(CString(queues), "/Omitted");
    size_t sent = 0;
    for (size_t at = 0; (at = queues.find("`qClient`", at)) != std::string::npos; ++at) {
        ++sent;
    }
    EXPECT_GT(omitted, 0);
    EXPECT_EQ(sent + static_cast<size_t>(omitted), 1500u);
    for (const char* head : {"/Id A001/", "/Id B001/", "/Id C001/"}) {
        EXPECT_NE(queues.find(head), std::string::npos) << head;
    }
    EXPECT_FALSE(hall->Closed(200));
    EXPECT_EQ(Field(hall->Ask("0900", "/Cmd GetMessage /Style CallMsg", {"CallMsg"}), "/Data"),
              "CallMsg");
}

// Dr. Zhang (1003) serves only Surgery (02); Dr. Wang (1001) serves 01 and 03 and may open and
// close them. Whatever field names a queue or a client, a desk acts only on its own.
TEST_F(PeerAttacksTest, EveryCommandActsOnlyOnTheCallersQueuesAndClients) {
    Start(qserver::SampleClinic());
    auto kiosk = Kiosk();
    ASSERT_EQ(Field(Ticket(*kiosk, "01"), "/QClientId"), "A001");
    ASSERT_EQ(Field(Ticket(*kiosk, "02"), "/QClientId"), "B001");
    auto zhang = Desk("0103", "1003");
    auto wang = Desk("0101", "1001");
    struct Case {
        Peer* peer;
        const char* address;
        const char* command;
        int code;
    };
    const Case cases[] = {
        {zhang.get(), "0103", "/Cmd Call /QClientId /QueueId 01 /Done FALSE",
         SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd Call /QClientId A001 /QueueId /Done FALSE",
         SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd Call /QClientId A001 /QueueId 02 /Done FALSE",
         SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd HandUp /QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd AddWaitQClient /QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd TransferQClient /AimQueueId 02 /QClientIds A001 /Position 0",
         SERVER_ERROR_BAD_ARGUMENT},
        {zhang.get(), "0103", "/Cmd QueueState /QueueId 02 /State 1", SERVER_ERROR_NOT_PERMITTED},
        {zhang.get(), "0103", "/Cmd QueueState /QueueId 01 /State 1", SERVER_ERROR_NOT_PERMITTED},
        {wang.get(), "0101", "/Cmd QueueState /QueueId 02 /State 1", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd QueueState /QueueId 01 /State 7", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd QueueState /QueueId 01 /State 2147483647",
         SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd QueueState /QueueId 01 /State -1", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd QueueState /QueueId 01 /State", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Call /QClientId B001 /QueueId /Done FALSE",
         SERVER_ERROR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefusalCode(*c.peer, c.address, c.command), c.code) << c.command;
    }
    // Nothing moved: each client waits where it was, the queues are open.
    auto hall = Desk("0900", "9001");
    const std::string queues =
        hall->Ask("0900", "/Cmd GetMessage /Style Queues /State WithClient", {"Queues"});
    EXPECT_NE(queues.find("/Id 01/Name Internal medicine/ShowName Internal/State 0/MaxClients 1"),
              std::string::npos)
        << queues;
    EXPECT_NE(queues.find("/Id 02/Name Surgery/ShowName /State 0/MaxClients 1"), std::string::npos)
        << queues;
    // What they may do, they can: Zhang calls his, Wang closes his queue.
    EXPECT_EQ(RefusalCode(*zhang, "0103", "/Cmd Call /QClientId /QueueId 02 /Done FALSE"), 0);
    EXPECT_EQ(RefusalCode(*wang, "0101", "/Cmd QueueState /QueueId 01 /State 1"), 0);
}

TEST_F(PeerAttacksTest, AScoreIsTakenOncePerFinishedServiceInItsRange) {
    Start(qserver::SampleClinic());
    auto kiosk = Kiosk();
    ASSERT_EQ(Field(Ticket(*kiosk, "01"), "/QClientId"), "A001");
    ASSERT_EQ(Field(Ticket(*kiosk, "01"), "/QClientId"), "A002");
    auto wang = Desk("0101", "1001");
    auto li = Desk("0102", "1002");
    for (const char* command : {"/Cmd Call /QClientId /QueueId /Done FALSE", "/Cmd BeginSrv",
                                "/Cmd EndSrv /MinQueueId "}) {
        ASSERT_EQ(RefusalCode(*wang, "0101", command), 0) << command;
    }
    ASSERT_EQ(RefusalCode(*li, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE"), 0);
    struct Case {
        Peer* peer;
        const char* address;
        const char* command;
        int code;  // 0: taken
    };
    const Case cases[] = {
        {wang.get(), "0101", "/Cmd Score/Score -1000/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/Score 2147483647/QClientId A001",
         SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/Score 0/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/Score 6/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/Score 4x/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {wang.get(), "0101", "/Cmd Score/Score 5/QClientId Z999",
         SERVER_ERROR_BAD_ARGUMENT},  // no such ticket
        {wang.get(), "0101", "/Cmd Score/Score 5/QClientId A002",
         SERVER_ERROR_BAD_ARGUMENT},  // Li holds it
        {li.get(), "0102", "/Cmd Score/Score 5/QClientId A001",
         SERVER_ERROR_BAD_ARGUMENT},                                          // Wang served it
        {li.get(), "0102", "/Cmd Score/Score 5", SERVER_ERROR_BAD_ARGUMENT},  // Li finished none
        {wang.get(), "0101", "/Cmd Score/Score 5/QClientId A001", 0},
        {wang.get(), "0101", "/Cmd Score/Score 4/QClientId A001",
         SERVER_ERROR_BAD_ARGUMENT},  // twice
        {wang.get(), "0101", "/Cmd Score/Score 4",
         SERVER_ERROR_BAD_ARGUMENT},  // the last one, scored already
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RefusalCode(*c.peer, c.address, c.command), c.code) << c.command;
    }
    ASSERT_EQ(server->Stop(), 0);
    qserver::SqliteStore store(server->Database());
    const std::vector<qserver::ScoreRow> scores = store.Scores();
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0].ticketId, "A001");
    EXPECT_EQ(scores[0].workerId, "1001");
    EXPECT_EQ(scores[0].queueId, "01");
    EXPECT_EQ(scores[0].score, 5);
}

// A configuration that would remove a bound, or keep a weak hash or a name that would be cut, is
// refused at start with its field path.
TEST(ConfigAttacksTest, AConfigurationThatRemovesABoundIsRefused) {
    const std::string hash = qserver::SampleClinic().workers.at(0).passwordHash;
    const std::string queues = R"("queues": [{"id": "01", "name": "Internal"}])";
    struct Case {
        std::string json;
        const char* message;
    };
    const Case cases[] = {
        {"{" + queues + R"(, "limits": {"connections": -1}})", "limits.connections:"},
        {"{" + queues + R"(, "limits": {"maxTextBytes": 4294967295}})", "limits.maxTextBytes:"},
        {"{" + queues + R"(, "limits": {"maxSendQueueBytes": 18446744073709551615}})",
         "limits.maxSendQueueBytes:"},
        {"{" + queues +
             R"(, "workers": [{"id": "1001", "passwordHash": "$1$saltsalt$qWERTYUIOPasdfghjklzx."}]})",
         "workers[0].passwordHash: is not a yescrypt hash"},
        {"{" + queues +
             R"(, "workers": [{"id": "1001", "name": "Dr.\u0000Wang", "passwordHash": ")" + hash +
             R"("}]})",
         "workers[0].name: holds a NUL byte"},
        {"{\"queues\": [{\"id\": \"01\", \"name\": \"Zhang\xD5\"}]}", "always UTF-8"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "/clinic.json";
        WriteFile(path, c.json);
        CServerProcess process;
        process.SetErrorFile(dir.path() + "/server.log");
        std::string error;
        EXPECT_FALSE(process.Start(QServerBinary(), {"--listen", "127.0.0.1:0", "--config", path},
                                   5000, error))
            << c.json;
        EXPECT_EQ(process.Stop(3000), 1) << c.json;
        const std::string log = ReadFile(dir.path() + "/server.log");
        EXPECT_NE(log.find(c.message), std::string::npos) << c.json << " gave: " << log;
    }
}

}  // namespace
}  // namespace attacks
