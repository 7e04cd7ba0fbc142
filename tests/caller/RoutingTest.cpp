// The shared connection: the routing field on the wire in both directions, the auto-login gate
// and the connected flag.
#include <cerrno>

#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"

namespace {

// Checks how one socket shares its connection among several callers, by comparing the exact texts
// and events each caller's window records with what goes over the wire. Incoming texts enter
// through Deliver or straight through OnProcess, whose result tells whether a caller was found;
// outgoing ones start at SendString and are read back from the harness. The fixture's harness
// serves the single-link tests, while the table-driven ones build a fresh harness for each case so
// that no recorded text or log-in state carries over.
class Routing : public ::testing::Test {
protected:
    CallerHarness h;
    RecordingWindow* first = nullptr;
    RecordingWindow* second = nullptr;
};

TEST_F(Routing, ReceivedTextReachesOnlyTheCallerItNames) {
    h.AddCaller("0101", &first);
    h.AddCaller("0102", &second);
    h.Deliver("0102", "/Data Beep");

    EXPECT_TRUE(first->received.empty());
    // The leading space belongs to the payload: it starts right after the address, so the
    // separator is kept.
    EXPECT_EQ(second->RawTexts(), std::vector<CString>{" /Data Beep"});
    EXPECT_EQ(second->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_BEEP});
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_TEXT_HANDLED);
    EXPECT_EQ(first->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_BEEP});
}

TEST_F(Routing, UnknownAddressIsDropped) {
    CCaller* caller = h.AddCaller("0101", &first);
    caller->SetVirtual(TRUE);
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0199 /Data PauseState/Pause TRUE"),
              RESULT_NO_CALLER);
    // Without a routing field the address comes out empty, and no caller here has an empty
    // address.
    EXPECT_EQ(h.socket()->OnProcess("/Data Beep"), RESULT_NO_CALLER);
    EXPECT_TRUE(first->received.empty());
    // The dropped text carried a pause, so a state still at 0 shows that it changed nothing on the
    // only caller.
    EXPECT_EQ(caller->GetState(), 0u);
}

TEST_F(Routing, SameAddressGoesToTheFirstInTheList) {
    h.AddCaller("0101", &first);
    h.AddCaller("0101", &second);
    h.Deliver("0101", "/Data Beep");
    EXPECT_EQ(first->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_BEEP});
    EXPECT_TRUE(second->received.empty());
}

TEST_F(Routing, PayloadFollowsTheRoutingField) {
    h.AddCaller("0101", &first);
    h.AddCaller("", &second);
    // The payload starts after the routing field, whatever follows; a text that ends with the
    // address gives an empty event, one without a routing field loses its first 12 characters.
    h.socket()->OnProcess("/CallerAddr 0101");
    h.socket()->OnProcess("/CallerAddr 0101 /Data Beep/Extra 1");
    EXPECT_EQ(first->RawTexts(), (std::vector<CString>{"", " /Data Beep/Extra 1"}));
    // "/CallerAddr " is 12 characters long, as is "0123456789AB"; skipping that much plus an empty
    // address leaves "/Data Beep" for the caller registered under "".
    h.socket()->OnProcess("0123456789AB/Data Beep");
    EXPECT_EQ(second->RawTexts(), std::vector<CString>{"/Data Beep"});
}

// Addresses are escaped on the wire and read back unescaped, so an address with a slash or an
// edge space is routed like any other.
TEST_F(Routing, AddressesRoundTripBothWays) {
    struct Case {
        const char* address;
        const char* onWire;
    };
    // A slash inside an address is doubled, and a leading space is written as its hexadecimal
    // code, 20, in "#(20)".
    const Case cases[] = {{"0101", "0101"}, {"01/02", "01//02"}, {" 7", "#(20)7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        CallerHarness link;
        RecordingWindow* window = nullptr;
        CCaller* caller = link.AddCaller(c.address, &window);

        EXPECT_EQ(caller->SendString("/Cmd GetMessage/Style CallMsg"), 0u);
        const CString sent = link.NextCommand();
        EXPECT_EQ(sent, CString("/CallerAddr ") + c.onWire + " /Cmd GetMessage/Style CallMsg");
        EXPECT_EQ(GetStrValue(sent, "/CallerAddr"), c.address);
        EXPECT_EQ(GetStrValue(sent, "/Cmd"), "GetMessage");
        // The window also records what its caller sends, as passed in and without the routing
        // field.
        EXPECT_EQ(window->RawTexts(), std::vector<CString>{"/Cmd GetMessage/Style CallMsg"});

        // Removes the sent command, so that the next check sees the delivered text alone.
        window->Clear();
        link.Deliver(c.onWire, "/Data Beep");
        EXPECT_EQ(window->RawTexts(), std::vector<CString>{" /Data Beep"});
        EXPECT_EQ(window->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_BEEP});
    }
}

TEST_F(Routing, AutoLoginGateWithholdsCommandsBeforeLogIn) {
    struct Case {
        const char* name;
        int autoLogin;
        bool loggedIn;
        const char* command;
        DWORD result;
        const char* onWire;  // after the routing field
    };
    // A withheld command is replaced on the wire by a request for the log-in information; Login
    // and LogOff pass even before log-in.
    const Case cases[] = {
        {"withheld", TRUE, false, "/Cmd BeginSrv", RESULT_REFUSED,
         "/Cmd GetMessage/Style LoginInfo"},
        {"log-in passes", TRUE, false, "/Cmd Login /UserId 1 /Password/CallerStyle x /end", 0,
         "/Cmd Login /UserId 1 /Password/CallerStyle x /end"},
        {"log-off passes", TRUE, false, "/Cmd LogOff /UserId  /end", 0,
         "/Cmd LogOff /UserId  /end"},
        {"logged in", TRUE, true, "/Cmd BeginSrv", 0, "/Cmd BeginSrv"},
        {"no auto-login", FALSE, false, "/Cmd BeginSrv", 0, "/Cmd BeginSrv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerHarness link;
        RecordingWindow* window = nullptr;
        CCaller* caller = link.AddCaller("0101", &window);
        caller->SetAutoLogin(c.autoLogin);
        if (c.loggedIn) {
            link.LogIn("0101", kDesk, kWorker);
        }
        window->Clear();

        EXPECT_EQ(caller->SendString(c.command), c.result);
        EXPECT_EQ(link.Commands(), std::vector<CString>{CString("/CallerAddr 0101 ") + c.onWire});
        // The window sees the original command even when the gate sent something else in its
        // place.
        EXPECT_EQ(window->RawTexts(), std::vector<CString>{c.command});
    }
}

TEST_F(Routing, NothingLeavesWithoutAConnection) {
    CPtrList callers;
    RecordingWindow window;
    CCaller* withSocket = new CCaller(&window, "0101");
    callers.AddTail(withSocket);
    // The caller is already in the list at this point, and constructing the socket is enough to
    // attach it.
    auto* socket = new CCallerSocket(&callers);
    EXPECT_EQ(withSocket->GetSocket(), socket);

    // A non-zero error code reports a failed connection, so the connected flag stays 0 for the
    // socket and its caller.
    socket->OnConnect(ECONNREFUSED);
    EXPECT_EQ(socket->IsConnect(), 0);
    EXPECT_EQ(withSocket->IsConnect(), 0);
    EXPECT_EQ(withSocket->Login("1001", "pw", "Doctor"), RESULT_NOT_CONNECTED);

    CCaller* without = new CCaller(&window, "0102");
    EXPECT_EQ(without->SendString("/Cmd BeginSrv"), RESULT_NOT_CONNECTED);
    // Unlike a command withheld by the gate, one refused for lack of a connection never reaches
    // the window.
    EXPECT_TRUE(window.received.empty());

    // Deleting the socket clears the pointer held by its caller, so the caller must still exist
    // here and is released only afterwards.
    delete socket;
    EXPECT_EQ(withSocket->GetSocket(), nullptr);
    withSocket->Release();
    without->Release();
}

}  // namespace
