// The server writes what it sends to each connection while it handles one read with one write
// after the handling, to every connection concerned; a peer sees the same texts in the same
// order as when every text had a write of its own.
#include "NetworkFixture.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

using Kinds = std::vector<std::string>;

std::string Frame(const std::string& text) {
    const uint32_t length = htonl(static_cast<uint32_t>(text.size()));
    return std::string(reinterpret_cast<const char*>(&length), 4) + text;
}

Kinds KindsOf(const std::vector<CString>& texts) {
    Kinds kinds;
    for (const CString& text : texts) {
        kinds.push_back(Field(text.Str(), "/Data"));
    }
    return kinds;
}

class GatheredWritesTest : public NetworkTest {
protected:
    // A desk (worker 1001 at 0101) and a hall display that watches the queues with their clients,
    // on connections of their own.
    void LogInDeskAndHall() {
        m_desk = Connect();
        m_hall = Connect();
        ASSERT_EQ(Exchange(*m_desk,
                           "/CallerAddr 0101 /Cmd Login /UserId 1001 /Password secret"
                           "/CallerStyle Doctor /end"),
                  Kinds{"Login"});
        ASSERT_EQ(Exchange(*m_hall,
                           "/CallerAddr 0900 /Cmd Login /UserId 9001 /Password secret"
                           "/CallerStyle Display /end"),
                  Kinds{"Login"});
        // The queue list, then every desk's state: a watcher's picture of the rooms.
        ASSERT_EQ(
            Exchange(*m_hall, "/CallerAddr 0900 /Cmd GetMessage /Style Queues /State WithClient"),
            (Kinds{"Queues", "DeskState"}));
    }

    ScopedClock m_clock{1767225600};  // the grace period of a detached desk runs on it
    std::unique_ptr<ScriptedPeer> m_desk;
    std::unique_ptr<ScriptedPeer> m_hall;
};

TEST_F(GatheredWritesTest, ACallReachesTheDeskAndTheHallWithOneWriteEachInOrder) {
    LogInDeskAndHall();
    m_core.AddClient("01", "Zhao");
    Pump();
    m_desk->ReadAll(100);
    m_hall->ReadAll(100);

    const uint64_t writes = m_network.WriteCount();
    m_desk->SendText("/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done FALSE");
    Pump();
    EXPECT_EQ(m_network.WriteCount() - writes, 2u);
    EXPECT_EQ(KindsOf(m_desk->ReadAll(100)),
              (Kinds{"TransferItem", "WaitCount", "ChildCount", "CallMsg"}));
    EXPECT_EQ(KindsOf(m_hall->ReadAll(100)), (Kinds{"pre_ReleaseItem", "Sound", "WaitCount",
                                                    "ChildCount", "CallMsg", "DeskState"}));

    // The desk going away keeps its client for the grace period; the grace over, the client
    // returns, and the hall learns it in one piece too.
    m_desk->Close();
    Pump();
    EXPECT_TRUE(m_hall->ReadAll(100).empty());
    const uint64_t beforeTick = m_network.WriteCount();
    m_clock.Advance(m_config.sessions.graceSeconds);
    m_network.Gathered([this] { m_core.Tick(); });
    Pump();
    EXPECT_EQ(m_network.WriteCount() - beforeTick, 1u);
    const std::vector<CString> returned = m_hall->ReadAll(100);
    EXPECT_EQ(KindsOf(returned),
              (Kinds{"pre_AddItem", "WaitCount", "ChildCount", "CallMsg", "DeskState"}));
    ASSERT_EQ(returned.size(), 5u);
    EXPECT_NE(returned[4].Str().find("/PhyAddr 0101/WndName"), std::string::npos);
    EXPECT_NE(returned[4].Str().find("/State closed"), std::string::npos);  // the room is closed
}

TEST_F(GatheredWritesTest, TheAnswersToTheTextsOfOneReadLeaveWithOneWrite) {
    LogInDeskAndHall();
    // The core's clock stands still: a group open for kMaxGroupMs is committed early, which a
    // slow machine (a sanitized build under load) reaches within the three texts, and then the
    // first answers leave before the others.
    m_core.SetClock([] { return int64_t{0}; });
    const uint64_t writes = m_network.WriteCount();
    m_desk->SendBytes(Frame("/CallerAddr 0101 /Cmd GetMessage /Style CallMsg") +
                      Frame("/CallerAddr 0101 /Cmd Nothing") +
                      Frame("/CallerAddr 0101 /Cmd GetMessage /Style LoginInfo"));
    Pump();
    EXPECT_EQ(m_network.WriteCount() - writes, 1u);
    EXPECT_EQ(KindsOf(m_desk->ReadAll(100)), (Kinds{"CallMsg", "Error", "Login"}));
}

// The events of a turn's commands reach a watcher with one write as well: two desks' calls read
// together (one connection holds both desks) leave as one write to the desk's connection and
// one to the hall, each in the order the commands ran.
TEST_F(GatheredWritesTest, TheEventsOfATurnsCommandsReachTheHallWithOneWrite) {
    LogInDeskAndHall();
    ASSERT_EQ(Exchange(*m_desk,
                       "/CallerAddr 0102 /Cmd Login /UserId 1002 /Password secret"
                       "/CallerStyle Doctor /end"),
              Kinds{"Login"});
    m_core.AddClient("01", "Zhao");
    m_core.AddClient("02", "Qian");
    Pump();
    m_desk->ReadAll(100);
    m_hall->ReadAll(100);
    m_core.SetClock([] { return int64_t{0}; });  // one group, however slow the build

    const uint64_t writes = m_network.WriteCount();
    m_desk->SendBytes(Frame("/CallerAddr 0101 /Cmd Call /QClientId /QueueId 01 /Done FALSE") +
                      Frame("/CallerAddr 0102 /Cmd Call /QClientId /QueueId 02 /Done FALSE"));
    Pump();
    EXPECT_EQ(m_network.WriteCount() - writes, 2u);
    const std::vector<CString> hall = m_hall->ReadAll(100);
    const Kinds call = {"pre_ReleaseItem", "Sound",   "WaitCount",
                        "ChildCount",      "CallMsg", "DeskState"};
    Kinds both = call;
    both.insert(both.end(), call.begin(), call.end());
    EXPECT_EQ(KindsOf(hall), both);
    ASSERT_EQ(hall.size(), both.size());
    EXPECT_NE(hall[1].Str().find("/PhyAddr 0101"), std::string::npos);
    EXPECT_NE(hall[7].Str().find("/PhyAddr 0102"), std::string::npos);
}

// A queue list that would pass the text limit is cut: it arrives (with the answers around it),
// within the limit, its first clients in queue order and the count of those left out.
TEST_F(GatheredWritesTest, AQueueListBeyondTheTextLimitIsCutAndCountsWhatItLeftOut) {
    LogInDeskAndHall();
    const std::string name(60, 'n');
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_FALSE(m_core.AddClient(i % 2 ? "01" : "02", name).empty());
        }
        Pump();
        m_hall->ReadAll(100);
        m_desk->ReadAll(100);
    }
    m_hall->SendBytes(Frame("/CallerAddr 0900 /Cmd GetMessage /Style CallMsg") +
                      Frame("/CallerAddr 0900 /Cmd GetMessage /Style Queues /State WithClient") +
                      Frame("/CallerAddr 0900 /Cmd GetMessage /Style LoginInfo"));
    Pump();
    const std::vector<CString> texts = m_hall->ReadAll(100);
    ASSERT_EQ(KindsOf(texts), (Kinds{"CallMsg", "Queues", "DeskState", "Login"}));
    const std::string queues = texts[1].Str();
    EXPECT_LE(queues.size(), m_config.limits.maxTextBytes);
    EXPECT_GT(queues.size(), m_config.limits.maxTextBytes - 200);  // filled, not cut short
    size_t sent = 0;
    for (size_t at = 0; (at = queues.find("`qClient`", at)) != std::string::npos; ++at) {
        ++sent;
    }
    const long omitted = GetIntValue(texts[1], "/Omitted");
    EXPECT_GT(omitted, 0);
    EXPECT_EQ(sent + static_cast<size_t>(omitted), 1000u);
    // Both queues show their heads: the second queue's first client is there.
    EXPECT_NE(queues.find("/Id A001"), std::string::npos);
    EXPECT_NE(queues.find("/Id B001"), std::string::npos);
    EXPECT_EQ(m_network.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace qserver
