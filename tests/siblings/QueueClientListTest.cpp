// The client list of a queue: positions, moves, and the disposal of the records it owns.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"

namespace {

// A client record that notes its disposal.
class TrackedClient : public CQClient {
public:
    TrackedClient(const CString& id, std::set<CString>& disposed) : m_disposed(disposed) {
        SetId(id);
    }

protected:
    // The destructor is protected, so a test disposes of a client through Release, never with
    // delete. The base part is destroyed only after this body, so the id can still be read here.
    ~TrackedClient() override { m_disposed.insert(GetId(0)); }

private:
    std::set<CString>& m_disposed;
};

class QueueClientListTest : public ::testing::Test {
protected:
    QueueClientListTest() { Reset(); }
    ~QueueClientListTest() override {
        // The queue goes before the members do, so the set still exists when the clients write
        // their ids to it.
        if (queue != nullptr) {
            queue->Release();
        }
    }

    // A new queue holding the clients "1", "2" and "3" in that order.
    void Reset() {
        if (queue != nullptr) {
            queue->Release();
        }
        queue = new CQueue(nullptr);
        for (const char* id : {"1", "2", "3"}) {
            queue->AddQClient(Client(id), "", -1, 1);
        }
    }

    CQClient* Client(const CString& id) { return new TrackedClient(id, disposed); }

    std::vector<CString> Ids() const {
        std::vector<CString> ids;
        CPtrList& clients = queue->GetClientList();
        for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
            ids.push_back(static_cast<CQClient*>(clients.GetNext(pos))->GetId(0));
        }
        return ids;
    }

    std::set<CString> disposed;
    CQueue* queue = nullptr;
};

using IdList = std::vector<CString>;

TEST_F(QueueClientListTest, AddInsertsAtThePositionOrAtTheTail) {
    const struct {
        int pos;
        IdList expected;
    } cases[] = {
        {0, {"N", "1", "2", "3"}},  {1, {"1", "N", "2", "3"}},  {2, {"1", "2", "N", "3"}},
        {3, {"1", "2", "3", "N"}},  {99, {"1", "2", "3", "N"}}, {-1, {"1", "2", "3", "N"}},
        {-5, {"1", "2", "3", "N"}},
    };
    // The cases share one queue: each takes its N out again, so the next starts from 1, 2, 3.
    // Position 1 puts N before "2"; 3, 99 and the negative positions put it at the tail.
    for (const auto& c : cases) {
        CQClient* added = Client("N");
        queue->AddQClient(added, "", c.pos, 0);
        EXPECT_EQ(Ids(), c.expected) << c.pos;
        EXPECT_EQ(queue->GetCount(1), 4u);
        queue->ReleaseQClient("N", 0, "");
    }
    queue->AddQClient(nullptr, "", 0, 1);
    EXPECT_EQ(Ids(), (IdList{"1", "2", "3"}));
}

TEST_F(QueueClientListTest, MoveGivesTheClientItsNewIndex) {
    const struct {
        const char* id;
        int pos;
        IdList expected;
    } cases[] = {
        {"1", 2, {"2", "3", "1"}},  {"3", 0, {"3", "1", "2"}}, {"1", -1, {"2", "3", "1"}},
        {"2", 99, {"1", "3", "2"}}, {"2", 1, {"1", "2", "3"}}, {"1", 1, {"2", "1", "3"}},
        {"9", 0, {"1", "2", "3"}},
    };
    // The position is the index after the move: with "1" to 2, taking it out leaves 2, 3, and
    // index 2 is then the tail. -1 and 99 also mean the tail; an unknown id changes nothing.
    for (const auto& c : cases) {
        Reset();
        // The release inside Reset has noted the previous clients, so the set is emptied for the
        // check to see the move alone.
        disposed.clear();
        queue->MoveQClient(c.id, c.pos, "");
        EXPECT_EQ(Ids(), c.expected) << c.id << " to " << c.pos;
        EXPECT_TRUE(disposed.empty());
    }
}

TEST_F(QueueClientListTest, ReleaseRemovesAndDisposesOfTheFirstClientWithTheId) {
    queue->AddQClient(Client("2"), "", -1, 1);
    // With the ids 1, 2, 3, 2 the lookup gives the earlier "2", the very record the release then
    // removes.
    CQClient* second = queue->GetQClient("2");
    queue->ReleaseQClient("2", 0, "");
    EXPECT_EQ(Ids(), (IdList{"1", "3", "2"}));
    EXPECT_EQ(disposed, (std::set<CString>{"2"}));
    EXPECT_EQ(queue->GetQClientPos(second), -1);

    queue->ReleaseQClient("9", 0, "");
    EXPECT_EQ(Ids(), (IdList{"1", "3", "2"}));
    EXPECT_EQ(disposed.size(), 1u);
}

TEST_F(QueueClientListTest, PositionsAndLookupsFollowTheList) {
    CQClient* third = queue->GetQClient("3");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetId(0), "3");
    EXPECT_EQ(queue->GetQClientPos(third), 2);
    EXPECT_EQ(queue->GetQClientPos(queue->GetQClient("1")), 0);
    EXPECT_EQ(queue->GetQClient("4"), nullptr);
    EXPECT_EQ(queue->GetQClientPos(nullptr), -1);

    // It shares its id with a queued client, so -1 shows that the position goes by the record, not
    // by the id. No queue owns it, hence the Release below.
    CQClient* stranger = Client("1");
    EXPECT_EQ(queue->GetQClientPos(stranger), -1);
    stranger->Release();
}

TEST_F(QueueClientListTest, ReleaseAndReadingDisposeOfTheClients) {
    EXPECT_EQ(queue->FromString("/Id 5/Name q`qClient`/Id 7"), 0u);
    EXPECT_EQ(disposed, (std::set<CString>{"1", "2", "3"}));
    EXPECT_EQ(Ids(), (IdList{"7"}));

    queue->AddQClient(Client("8"), "", -1, 1);
    // Client 7 was made by the read and is no TrackedClient, so releasing the queue adds only "8"
    // to the set.
    queue->Release();
    // The null keeps the fixture's destructor from releasing the queue a second time.
    queue = nullptr;
    EXPECT_EQ(disposed, (std::set<CString>{"1", "2", "3", "8"}));
}

}  // namespace
