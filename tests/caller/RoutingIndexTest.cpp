// The socket's routing follows every change of its caller list and of the callers' addresses
// made between two texts: additions, removals, replacements and new addresses.
#include <gtest/gtest.h>

#include <random>

#include "caller/CallerTestKit.h"

namespace {

class RoutingIndex : public ::testing::Test {
protected:
    // Routes a beep to address and tells which of the windows saw it (then forgets it).
    std::vector<int> BeepReaches(const CString& address) {
        h.Deliver(address, "/Data Beep");
        std::vector<int> reached;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (!windows[i]->received.empty()) {
                reached.push_back(static_cast<int>(i));
                windows[i]->received.clear();
            }
        }
        return reached;
    }

    CCaller* Add(const CString& address) {
        RecordingWindow* window = nullptr;
        CCaller* caller = h.AddCaller(address, &window);
        windows.push_back(window);
        return caller;
    }

    CallerHarness h;
    std::vector<RecordingWindow*> windows;
};

TEST_F(RoutingIndex, FollowsTheListBetweenTexts) {
    CCaller* first = Add("0101");
    Add("0102");
    EXPECT_EQ(BeepReaches("0101"), std::vector<int>{0});
    EXPECT_EQ(BeepReaches("0102"), std::vector<int>{1});

    // A caller put in front with a known address takes its texts.
    RecordingWindow* frontWindow = nullptr;
    CCaller* front = h.AddCaller("0102", &frontWindow);
    windows.push_back(frontWindow);
    h.callers().RemoveAt(h.callers().Find(front));
    h.callers().AddHead(front);
    EXPECT_EQ(BeepReaches("0102"), std::vector<int>{2});

    // A caller taken out of the list gets nothing more; its address is dropped.
    h.callers().RemoveAt(h.callers().Find(first));
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
    EXPECT_TRUE(BeepReaches("0101").empty());
    h.callers().AddTail(first);
    EXPECT_EQ(BeepReaches("0101"), std::vector<int>{0});

    // A node given another caller routes to that one.
    h.callers().SetAt(h.callers().Find(front), first);
    EXPECT_EQ(BeepReaches("0101"), std::vector<int>{0});
    EXPECT_EQ(BeepReaches("0102"), std::vector<int>{1});
    h.callers().SetAt(h.callers().Find(first), front);
}

TEST_F(RoutingIndex, FollowsNewAddresses) {
    CCaller* first = Add("0101");
    CCaller* second = Add("0102");
    EXPECT_EQ(BeepReaches("0101"), std::vector<int>{0});

    first->SetPhyAddr("0201");
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
    EXPECT_EQ(BeepReaches("0201"), std::vector<int>{0});

    // Two callers on one address: the first of the list has it, until it leaves the address.
    second->SetPhyAddr("0201");
    EXPECT_EQ(BeepReaches("0201"), std::vector<int>{0});
    first->SetPhyAddr("0301");
    EXPECT_EQ(BeepReaches("0201"), std::vector<int>{1});
    EXPECT_EQ(BeepReaches("0301"), std::vector<int>{0});
}

// The socket's lookup itself, for a model check without host windows.
class LookupSocket : public CCallerSocket {
public:
    using CCallerSocket::CCallerSocket;
    using CCallerSocket::GetCaller;
};

// The first caller of the list with the address, by a walk: what the index must answer.
CCaller* FirstWithAddress(const CPtrList& callers, const CString& address) {
    for (POSITION pos = callers.GetHeadPosition(); pos != nullptr;) {
        auto* caller = static_cast<CCaller*>(callers.GetNext(pos));
        if (caller->PhyAddr() == address) {
            return caller;
        }
    }
    return nullptr;
}

// Random insertions at every place, removals (by the list and by RemoveCall), replacements and
// new addresses over few addresses, so that many callers share one; after every step each
// address (and one nobody has) is looked up and compared with the walk.
TEST(RoutingIndexModel, EveryLookupAnswersTheFirstCallerOfTheListWithTheAddress) {
    const CString addresses[] = {"0101", "0102", "0103", "0104", "0199"};
    std::mt19937 random(1225);
    std::vector<CCaller*> pool;  // every caller made, in the list or not
    for (int i = 0; i < 12; ++i) {
        pool.push_back(new CCaller(nullptr, addresses[i % 4]));
    }
    CPtrList callers;
    auto* socket = new LookupSocket(&callers);
    auto inList = [&](CCaller* caller) { return callers.Find(caller) != nullptr; };
    for (int step = 0; step < 2000; ++step) {
        CCaller* caller = pool[random() % pool.size()];
        const int choice = static_cast<int>(random() % 8);
        if (!inList(caller)) {
            if (choice < 3 || callers.IsEmpty()) {
                callers.AddTail(caller);
            } else if (choice < 5) {
                callers.AddHead(caller);
            } else {
                callers.InsertBefore(callers.FindIndex(static_cast<int>(
                                         random() % static_cast<unsigned>(callers.GetCount()))),
                                     caller);
            }
        } else if (choice < 3) {
            callers.RemoveAt(callers.Find(caller));
        } else if (choice < 5) {
            socket->RemoveCall(caller);
        } else if (choice < 6) {
            CCaller* other = pool[random() % pool.size()];
            if (!inList(other)) {
                callers.SetAt(callers.Find(caller), other);
            }
        } else if (choice < 7) {
            caller->SetPhyAddr(addresses[random() % 4]);
        }
        for (const CString& address : addresses) {
            ASSERT_EQ(socket->GetCaller(address), FirstWithAddress(callers, address))
                << "step " << step << ", address " << address.GetString();
        }
    }
    delete socket;
    callers.RemoveAll();
    for (CCaller* caller : pool) {
        caller->Release();
    }
}

}  // namespace
