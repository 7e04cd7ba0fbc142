// The end of a caller's use of the connection: the connection closing, Disconnect, and a socket
// or a caller that goes while the other still refers to it.
#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"

namespace {

// Only a virtual caller with a host window survives the connection; the others are released,
// and the socket deletes itself after closing the connection.
TEST(ConnectionLifetime, ClosingReleasesAllButVirtualCallersWithAWindow) {
    // The cases cover the four combinations of virtual flag and host window; only the first, with
    // both, keeps its caller.
    struct Case {
        const char* address;
        bool isVirtual;
        bool withWindow;
    };
    const Case cases[] = {
        {"01", true, true}, {"02", false, true}, {"03", true, false}, {"04", false, false}};
    CallerHarness h;
    std::vector<CCaller*> callers;
    std::vector<RecordingWindow*> windows;
    for (const Case& c : cases) {
        RecordingWindow* window = nullptr;
        // AddCaller fills in the window pointer when given its address; a null argument makes a
        // caller without a host window.
        callers.push_back(h.AddCaller(c.address, c.withWindow ? &window : nullptr));
        windows.push_back(window);
        callers.back()->SetVirtual(c.isVirtual);
        h.LogIn(c.address, kDesk, kWorker);
        if (window != nullptr) {
            window->Clear();
        }
    }
    // The socket is gone when this returns, so the checks below go through the harness, the list
    // and the windows.
    h.socket()->OnClose(0);  // as the loop reports the end of the connection

    ASSERT_TRUE(h.socketGone());
    EXPECT_TRUE(h.peer().SawEndOfStream());  // shut down and closed
    EXPECT_EQ(h.callers().GetCount(), 1);
    // Of the four callers only this one may still be dereferenced. For the others, just the
    // windows are looked at.
    EXPECT_EQ(h.callers().GetHead(), callers[0]);
    // The survivor's host gets the disconnect notice and no release event; the host of a released
    // caller gets one release event instead.
    EXPECT_EQ(windows[0]->Messages(), std::vector<UINT>{NotifyDisconnected});
    EXPECT_EQ(windows[0]->received[0].lParam, reinterpret_cast<LPARAM>(callers[0]));
    EXPECT_EQ(callers[0]->GetSocket(), nullptr);
    EXPECT_EQ(callers[0]->IsLogin(), 0);
    EXPECT_EQ(windows[1]->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
}

// Disconnect ends the log-in without telling the server. A virtual caller stays in the socket's
// list but loses its socket; another caller is released as well.
TEST(ConnectionLifetime, DisconnectLogsOffLocally) {
    for (bool isVirtual : {false, true}) {
        SCOPED_TRACE(isVirtual ? "virtual" : "not virtual");
        CallerHarness h;
        RecordingWindow* window = nullptr;
        CCaller* caller = h.AddCaller("0101", &window);
        caller->SetVirtual(isVirtual);
        h.LogIn("0101", kDesk, kWorker);
        window->Clear();

        caller->Disconnect();
        EXPECT_TRUE(h.Commands().empty());
        // Holds compares pointer values, so it may be asked about a caller that is already gone.
        EXPECT_EQ(Holds(h.callers(), caller), isVirtual);
        if (isVirtual) {
            EXPECT_EQ(window->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
            EXPECT_EQ(caller->GetSocket(), nullptr);
            EXPECT_EQ(caller->IsLogin(), 0);
            // Still routed to, but it cannot answer.
            h.Deliver("0101", LoginEvent(kDesk, kWorker));
            EXPECT_EQ(caller->IsLogin(), 1);
            // An accepted log-in normally sends two requests; without a socket neither goes out.
            EXPECT_TRUE(h.Commands().empty());
        } else {
            // One release event more than a virtual caller's host gets, because this caller is
            // also released.
            EXPECT_EQ(window->EventCodes(),
                      (std::vector<WPARAM>{CALLER_EVENT_RELEASED, CALLER_EVENT_RELEASED}));
            EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
        }
    }
}

TEST(ConnectionLifetime, ReleasedCallerLeavesTheSocketList) {
    CallerHarness h;
    CCaller* first = h.AddCaller("0101");
    CCaller* second = h.AddCaller("0102");
    first->Release();
    EXPECT_EQ(h.callers().GetCount(), 1);
    EXPECT_EQ(h.callers().GetHead(), second);
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
}

TEST(ConnectionLifetime, DeletedSocketIsForgottenByItsCallers) {
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* first = h.AddCaller("0101", &window);
    CCaller* second = h.AddCaller("0102");
    // An empty list, so the second socket knows of no callers and its end cannot clear their
    // pointers.
    CPtrList none;
    CCallerSocket elsewhere(&none);
    CCaller* third = h.AddCaller("0103");
    // The third caller came from the harness but now refers to another socket, so deleting the
    // harness's socket must leave that pointer alone.
    third->SetSocket(&elsewhere);

    // Deleted directly instead of through OnClose, so the callers only lose their pointer and the
    // host hears nothing.
    delete h.socket();
    ASSERT_TRUE(h.socketGone());
    for (CCaller* caller : {first, second}) {
        EXPECT_EQ(caller->GetSocket(), nullptr);
        EXPECT_EQ(caller->IsConnect(), 0);
        EXPECT_EQ(caller->Login("1001", "pw", "Doctor"), RESULT_NOT_CONNECTED);
    }
    EXPECT_TRUE(window->received.empty());
    EXPECT_EQ(third->GetSocket(), &elsewhere);
    // The other socket is declared after the harness and so is destroyed before it; the caller
    // must let go of it first.
    third->SetSocket(nullptr);
}

TEST(ConnectionLifetime, AnotherSocketClosingChangesNothing) {
    CallerHarness h;
    CCaller* caller = h.AddCaller("0101");
    h.LogIn("0101", kDesk, kWorker);
    CPtrList none;
    CCallerSocket other(&none);

    // OnDisconnect acts only for the caller's own socket. For another one it reports success and
    // leaves log-in and link as they were.
    EXPECT_EQ(caller->OnDisconnect(&other), RESULT_DONE);
    EXPECT_EQ(caller->IsLogin(), 1);
    EXPECT_EQ(caller->GetSocket(), h.socket());
    // A caller with no socket at all must not match the closing one either.
    CCaller* unlinked = new CCaller(nullptr, "0102");
    EXPECT_EQ(unlinked->OnDisconnect(&other), RESULT_DONE);
    unlinked->Release();
}

}  // namespace
