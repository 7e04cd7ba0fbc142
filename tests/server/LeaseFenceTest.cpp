// The core of a server on a lease: while it holds the lease it serves; once the lease check says
// it does not, every text is answered "Error" 12018 and changes nothing (reads included); StandBy
// tells every caller 12018. The store and the lease themselves are tested on PostgreSQL
// (PostgresStoreTest, tests/standby).
#include "CoreFixture.h"
#include "protocol/ErrorCodes.h"

namespace qserver {
namespace {

class LeaseFenceTest : public CoreTest {
protected:
    LeaseFenceTest() {
        m_core->SetLeaseCheck([this] {
            ++m_checks;
            return m_held;
        });
    }
    bool m_held = true;
    int m_checks = 0;
};

TEST_F(LeaseFenceTest, AServerWithoutTheLeaseAnswersEveryText12018AndChangesNothing) {
    const std::string waiting = Ticket("01", "Zhao");
    LogIn(1, "0101", "1001");
    KioskLogIn(2, "k1");
    Take();
    ASSERT_GT(m_checks, 0) << "the lease is checked for every text";

    m_held = false;
    const char* const texts[] = {
        "/Cmd Call /QClientId /QueueId /Done FALSE",
        "/Cmd GetMessage /Style CallMsg",
        "/Cmd GetMessage /Style Queues /State WithClient",
        "/Cmd QueueState/QueueId 01/State 1",
        "/Cmd LogOff /UserId 1001 /end",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Command(1, "0101", text);
        const std::vector<std::string> answers = To(Take(), 1, "0101");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(ErrorCode(answers), SERVER_ERROR_STANDBY);
        EXPECT_NE(First(answers, "Error").find("standby"), std::string::npos);
    }
    Command(2, "k1", "/Cmd AddClient /QueueId 01 /Name Qian");
    EXPECT_EQ(ErrorCode(To(Take(), 2, "k1")), SERVER_ERROR_STANDBY);
    // Nothing moved, in memory or in the store.
    EXPECT_EQ(m_core->Waiting("01"), std::vector<std::string>{waiting});
    EXPECT_TRUE(m_core->Held("1001").empty());
    EXPECT_EQ(m_store->OpenTickets().size(), 1u);
    EXPECT_EQ(m_store->Sessions().size(), 1u);

    // Told to stand by, it tells every caller on a connection.
    m_core->StandBy();
    const auto told = Take();
    EXPECT_EQ(ErrorCode(To(told, 1, "0101")), SERVER_ERROR_STANDBY);
    EXPECT_EQ(ErrorCode(To(told, 2, "k1")), SERVER_ERROR_STANDBY);
}

}  // namespace
}  // namespace qserver
