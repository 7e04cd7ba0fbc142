// The link keeper against servers the test plays on real loopback sockets, on a clock the test
// moves: the rounds over the addresses and their waits, a standby server left at once, resumes
// with the token and never the password, the replay that is not a call, the errors that end a
// session, a silent link, one notification per change, and the keeper destroyed from inside its
// own notifications.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "session/KeeperTestKit.h"
#include "support/ErrorCodeText.h"
#include "support/LoopDriver.h"

namespace {

using Codes = std::vector<WPARAM>;

const char kTransferA001[] =
    "/CallerAddr 0101 /Data TransferItem/OldQueueId 01/NewQueueId 1001/NewPos 0/QClientsCount 3"
    "/QClientId A001`QClientData`/Id A001/Name Visitor/State 3/LastQueueId 01";
const char kCallMsg[] = "/CallerAddr 0101 /Data CallMsg/QClientsCount 3";

class KeeperTest : public ::testing::Test {
protected:
    void Make(const std::vector<UINT>& ports, LinkKeeperSettings settings = {}) {
        for (UINT port : ports) {
            settings.servers.push_back(ServerAddress{"127.0.0.1", port});
        }
        settings.timers = timers;
        if (!settings.random) {
            settings.random = [] { return 0.0; };
        }
        keeper = std::make_unique<CLinkKeeper>(&hostWindow, settings);
        KeptCallerOptions options;
        options.phyAddr = "0101";
        options.window = &deskWindow;
        desk = keeper->AddCaller(options);
    }

    void Pump() {
        CEventLoop::Current().RunOnce(2);
        timers->RunDue();
    }

    // Pump, and a keeper that waits for its next attempt gets there at once.
    void PumpAndHurry() {
        Pump();
        if (keeper && keeper->GetState() == CLinkKeeper::State::Retrying) {
            timers->AdvanceToNext();
        }
    }

    // Pumps until done holds; a keeper that waits for its next attempt gets there at once.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            PumpAndHurry();
        }
        return true;
    }

    bool HasLink(const LinkWindow& window, WPARAM code, size_t from = 0) const {
        for (size_t i = from; i < window.links.size(); ++i) {
            if (window.links[i].code == code) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<ScriptedPeer> Accept(TestListener& listener) {
        return listener.Accept([this] { PumpAndHurry(); });
    }

    // Reads texts until one holds the command word; empty when none came.
    CString ReadCommand(ScriptedPeer& peer, const char* command) {
        CString text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            Pump();
            for (const CString& received : peer.ReadAll(0)) {
                sent.push_back(received);
                if (GetStrValue(received, "/Cmd") == command) {
                    return received;
                }
            }
        }
        return text;
    }

    // Connects, logs the worker in with the password and answers with token.
    std::unique_ptr<ScriptedPeer> LogInThrough(TestListener& listener, const char* token) {
        auto peer = Accept(listener);
        EXPECT_TRUE(peer);
        if (!peer) {
            return peer;
        }
        EXPECT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr; }));
        EXPECT_EQ(keeper->Login(desk, "1001", "s3cret", "Doctor"), 0u);
        EXPECT_FALSE(ReadCommand(*peer, "Login").IsEmpty());
        const size_t mark = deskWindow.links.size();
        peer->SendText(LoginAnswer("0101", "1001", token));
        EXPECT_TRUE(PumpUntil([&] { return HasLink(deskWindow, LINK_LOGGED_IN, mark); }));
        return peer;
    }

    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    LinkWindow hostWindow{timers.get()};
    LinkWindow deskWindow{timers.get()};
    std::unique_ptr<CLinkKeeper> keeper;
    CKeptCaller* desk = nullptr;
    std::vector<CString> sent;  // every text the test's servers read
};

// Two addresses with no server: each round tries both, one right after the other; the rounds
// wait 50 and then 100 ms (bases 100 and 200, drawn at the low end of a jitter of one half); the
// sixth attempt is the last.
TEST_F(KeeperTest, RoundsTryEveryAddressThenWaitTheBackoffAndGiveUp) {
    const UINT first = ClosedPort();
    const UINT second = ClosedPort();
    LinkKeeperSettings settings;
    settings.backoff = {100, 300, 2.0, 0.5};
    settings.maxAttempts = 6;
    Make({first, second}, settings);
    std::vector<std::pair<int, UINT>> seen;  // what the keeper shows during each notification
    hostWindow.onLink = [&](const LinkRecord&) {
        seen.emplace_back(keeper->GetAttempt(), keeper->GetNextDelayMs());
    };
    keeper->Start();
    ASSERT_TRUE(PumpUntil([&] { return HasLink(hostWindow, LINK_GAVE_UP); }));

    struct Expected {
        WPARAM code;
        int attempt;
        UINT delayMs;
        UINT port;
    };
    const Expected expected[] = {
        {LINK_CONNECTING, 1, 0, first},  {LINK_RETRYING, 1, 0, second},
        {LINK_CONNECTING, 2, 0, second}, {LINK_RETRYING, 2, 50, first},
        {LINK_CONNECTING, 3, 0, first},  {LINK_RETRYING, 3, 0, second},
        {LINK_CONNECTING, 4, 0, second}, {LINK_RETRYING, 4, 100, first},
        {LINK_CONNECTING, 5, 0, first},  {LINK_RETRYING, 5, 0, second},
        {LINK_CONNECTING, 6, 0, second}, {LINK_GAVE_UP, 6, 0, second},
    };
    ASSERT_EQ(hostWindow.links.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const LinkRecord& got = hostWindow.links[i];
        EXPECT_EQ(got.code, expected[i].code) << i;
        EXPECT_EQ(got.attempt, expected[i].attempt) << i;
        EXPECT_EQ(got.delayMs, expected[i].delayMs) << i;
        EXPECT_EQ(got.port, expected[i].port) << i;
        if (got.code == LINK_CONNECTING && i > 0) {
            // The attempt came after the wait, not before.
            EXPECT_GE(got.atMs - hostWindow.links[i - 1].atMs, expected[i - 1].delayMs) << i;
        }
    }
    EXPECT_EQ(seen[3], (std::pair<int, UINT>{2, 50}));
    EXPECT_EQ(keeper->GetState(), CLinkKeeper::State::GaveUp);
    EXPECT_TRUE(deskWindow.links.empty());

    // Reconnect starts a fresh count at the first address.
    const size_t mark = hostWindow.links.size();
    keeper->Reconnect();
    ASSERT_TRUE(PumpUntil([&] { return hostWindow.links.size() > mark; }));
    EXPECT_EQ(hostWindow.links[mark].code, LINK_CONNECTING);
    EXPECT_EQ(hostWindow.links[mark].attempt, 1);
}

TEST_F(KeeperTest, AStandbyServerIsLeftForTheNextAddressAtOnce) {
    TestListener standby, active;
    Make({standby.Port(), active.Port()});
    keeper->Start();
    auto peer = Accept(standby);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr; }));
    ASSERT_EQ(keeper->Login(desk, "1001", "s3cret", "Doctor"), 0u);
    ASSERT_FALSE(ReadCommand(*peer, "Login").IsEmpty());
    peer->SendText(CString("/CallerAddr 0101 /Data Error" + ErrorCodeField(SERVER_ERROR_STANDBY) +
                           "/String this server is a standby"));

    auto next = Accept(active);
    ASSERT_TRUE(next);
    ASSERT_TRUE(PumpUntil([&] { return HasLink(deskWindow, LINK_PASSWORD_NEEDED); }));
    EXPECT_EQ(hostWindow.LinkCodes(), (Codes{LINK_CONNECTING, LINK_CONNECTED, LINK_LOST,
                                             LINK_RETRYING, LINK_CONNECTING, LINK_CONNECTED}));
    EXPECT_EQ(hostWindow.links[3].delayMs, 0u);
    EXPECT_EQ(hostWindow.links[3].port, active.Port());
    EXPECT_TRUE(peer->SawEndOfStream());
    // Without a token the worker types the password again: nothing was sent in its place.
    EXPECT_EQ(deskWindow.LinkCodes(), (Codes{LINK_PASSWORD_NEEDED}));
    EXPECT_EQ(desk->GetSession(), CKeptCaller::Session::PasswordNeeded);
    EXPECT_TRUE(next->ReadAll(50).empty());
}

TEST_F(KeeperTest, AResumeAfterADropSendsTheTokenAndNeverThePassword) {
    TestListener listener;
    Make({listener.Port()});
    keeper->Start();
    auto peer = LogInThrough(listener, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(peer);
    EXPECT_EQ(deskWindow.links.back().resumed, false);
    EXPECT_TRUE(desk->CanResume());
    EXPECT_EQ(desk->UserId(), "1001");

    for (const char* token :
         {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"}) {
        peer->Close();
        const size_t mark = deskWindow.links.size();
        auto next = Accept(listener);
        ASSERT_TRUE(next);
        const CString resume = ReadCommand(*next, "Resume");
        EXPECT_EQ(resume, CString("/CallerAddr 0101 /Cmd Resume /UserId 1001 /Token ") + token +
                              " /CallerStyle Doctor /end");
        // The server answers as to a log-in, replays the held client (in service) and the count.
        next->SendText(LoginAnswer("0101", "1001", "fedcba9876543210fedcba9876543210"));
        next->SendText(kTransferA001);
        next->SendText(kCallMsg);
        ASSERT_TRUE(PumpUntil([&] {
            return HasLink(deskWindow, LINK_LOGGED_IN, mark) && desk->Caller() != nullptr &&
                   desk->Caller()->GetCurClientId() == "A001" &&
                   desk->Caller()->GetWaitingCount() == 3;
        }));
        EXPECT_TRUE(deskWindow.links.back().resumed);
        peer = std::move(next);
    }
    // The replay is not a call: nothing announced, and the call timer neither repeats it nor
    // calls the next client.
    EXPECT_TRUE(deskWindow.Media().empty());
    for (const Notification& n : deskWindow.received) {
        EXPECT_FALSE(n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_CLIENT_ADDED);
    }
    for (int tick = 0; tick < 4; ++tick) {
        desk->Caller()->Timer(0);
    }
    for (const CString& text : peer->ReadAll(100)) {
        EXPECT_NE(GetStrValue(text, "/Cmd"), "Call") << text.GetString();
    }
    EXPECT_EQ(desk->Caller()->GetCurClient()->GetState() & 0x2, 0x2u);
    // The password went out once; the host saw neither it nor a token.
    int withPassword = 0;
    for (const CString& text : sent) {
        withPassword += text.Find("s3cret") >= 0 ? 1 : 0;
    }
    EXPECT_EQ(withPassword, 1);
    for (const CString& raw : deskWindow.RawTexts()) {
        EXPECT_LT(raw.Find("s3cret"), 0) << raw.GetString();
        EXPECT_LT(raw.Find("0123456789abcdef"), 0) << raw.GetString();
        EXPECT_LT(raw.Find("fedcba9876543210"), 0) << raw.GetString();
    }
    EXPECT_EQ(hostWindow.LinkCodes(),
              (Codes{LINK_CONNECTING, LINK_CONNECTED, LINK_LOST, LINK_RETRYING, LINK_CONNECTING,
                     LINK_CONNECTED, LINK_LOST, LINK_RETRYING, LINK_CONNECTING, LINK_CONNECTED}));
}

TEST_F(KeeperTest, ARefusedResumeAsksForThePasswordOnce) {
    TestListener listener;
    Make({listener.Port()});
    keeper->Start();
    auto peer = LogInThrough(listener, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(peer);
    peer->Close();
    auto next = Accept(listener);
    ASSERT_TRUE(next);
    ASSERT_FALSE(ReadCommand(*next, "Resume").IsEmpty());
    next->SendText(CString("/CallerAddr 0101 /Data Error" +
                           ErrorCodeField(SERVER_ERROR_RESUME_REFUSED) + "/String resume refused"));
    ASSERT_TRUE(PumpUntil([&] { return HasLink(deskWindow, LINK_PASSWORD_NEEDED); }));
    EXPECT_EQ(deskWindow.links.back().error, SERVER_ERROR_RESUME_REFUSED);
    EXPECT_EQ(deskWindow.links.back().message, "resume refused");
    EXPECT_FALSE(desk->CanResume());
    EXPECT_NE(desk->Caller(), nullptr);

    // Another drop: no resume is tried, and the desk is not told again.
    next->Close();
    auto third = Accept(listener);
    ASSERT_TRUE(third);
    ASSERT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr && keeper->GetAttempt() == 0; }));
    EXPECT_TRUE(third->ReadAll(50).empty());
    EXPECT_EQ(deskWindow.LinkCodes(), (Codes{LINK_LOGGED_IN, LINK_PASSWORD_NEEDED}));
}

// The keeper reads an event's kind as the callers' dispatch does, the whole "/Data" value: an
// answer whose section marker stands against the kind is no log-in for either of them.
TEST_F(KeeperTest, TheKeeperTakesTheKindOfAnEventAsTheCallerDoes) {
    TestListener listener;
    Make({listener.Port()});
    keeper->Start();
    auto peer = Accept(listener);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr; }));
    EXPECT_EQ(keeper->Login(desk, "1001", "s3cret", "Doctor"), 0u);
    ASSERT_FALSE(ReadCommand(*peer, "Login").IsEmpty());

    peer->SendText(
        "/CallerAddr 0101 /Data Login`login`/Name Room`login`/Id 1001/Name Dr. Wang/QueueIds 01"
        "/ResumeToken 0123456789abcdef0123456789abcdef");
    peer->SendText("/CallerAddr 0101 /Data Beep");
    ASSERT_TRUE(PumpUntil([&] { return deskWindow.EventCodes() == Codes{CALLER_EVENT_BEEP}; }));
    EXPECT_EQ(desk->Caller()->IsLogin(), 0);
    EXPECT_FALSE(desk->CanResume());
    EXPECT_EQ(desk->GetSession(), CKeptCaller::Session::LoggingIn);
    EXPECT_FALSE(HasLink(deskWindow, LINK_LOGGED_IN));

    peer->SendText(LoginAnswer("0101", "1001", "0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(PumpUntil([&] { return HasLink(deskWindow, LINK_LOGGED_IN); }));
    EXPECT_EQ(desk->Caller()->IsLogin(), 1);
    EXPECT_TRUE(desk->CanResume());
}

// 12010 and a log-off end the worker's session: the token is dropped and the desk gets a fresh
// caller on the same link, to log in again.
TEST_F(KeeperTest, ATakeoverOrALogOffDropsTheTokenAndGivesAFreshCaller) {
    for (const bool takeover : {true, false}) {
        SCOPED_TRACE(takeover ? "takeover" : "log-off");
        TestListener listener;
        deskWindow.Clear();
        deskWindow.links.clear();
        Make({listener.Port()});
        keeper->Start();
        auto peer = LogInThrough(listener, "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(peer);
        CCaller* old = desk->Caller();
        std::vector<int> releasing;  // IsReleasing of every code 8 of the old caller
        deskWindow.onMessage = [&](const Notification& n) {
            if (n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_RELEASED &&
                reinterpret_cast<CCaller*>(n.lParam) == old) {
                releasing.push_back(old->IsReleasing());
            }
        };
        if (takeover) {
            peer->SendText(CString("/CallerAddr 0101 /Data Error" +
                                   ErrorCodeField(SERVER_ERROR_LOGGED_IN_ELSEWHERE) +
                                   "/String the worker logged in at 0102"));
            ASSERT_TRUE(PumpUntil([&] { return HasLink(deskWindow, LINK_TAKEN_OVER); }));
            EXPECT_EQ(deskWindow.links.back().message, "the worker logged in at 0102");
            EXPECT_EQ(desk->GetSession(), CKeptCaller::Session::TakenOver);
            EXPECT_EQ(releasing, (std::vector<int>{1}));
        } else {
            keeper->LogOff(desk);
            EXPECT_EQ(GetStrValue(ReadCommand(*peer, "LogOff"), "/UserId"), "1001");
            // Code 8 twice: for the log-off, then from the release.
            EXPECT_EQ(releasing, (std::vector<int>{0, 1}));
        }
        deskWindow.onMessage = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr; }));
        EXPECT_EQ(desk->Caller()->IsLogin(), 0);
        EXPECT_FALSE(desk->CanResume());
        EXPECT_TRUE(desk->UserId().IsEmpty());
        peer->Close();
        auto next = Accept(listener);
        ASSERT_TRUE(next);
        ASSERT_TRUE(
            PumpUntil([&] { return desk->Caller() != nullptr && keeper->GetAttempt() == 0; }));
        EXPECT_TRUE(next->ReadAll(50).empty()) << "nothing is resumed";
        keeper.reset();
    }
}

// A kiosk's texts share the link with the desks: what comes for an address that is no caller
// reaches the host's hook as a caller would get it, and what the host sends for that address
// (here from inside the hook) goes out on the link with the address as its routing field.
TEST_F(KeeperTest, TextsForAnAddressThatIsNoCallerGoToTheHostsHook) {
    TestListener listener;
    LinkKeeperSettings settings;
    std::vector<std::pair<CString, CString>> unrouted;
    settings.unroutedText = [&](const CString& address, const CString& text) {
        unrouted.emplace_back(address, text);
        keeper->GetSocket()->SendString("/Cmd AddClient /QueueId 01 /Name ", address);
    };
    Make({listener.Port()}, settings);
    keeper->Start();
    auto peer = Accept(listener);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(PumpUntil([&] { return desk->Caller() != nullptr; }));
    peer->SendText("/CallerAddr K01 /Data KioskLogin/KioskId K01");
    peer->SendText(kCallMsg);                                         // the desk's own
    peer->SendText("/CallerAddr K//01 /Data Ticket/QClientId A001");  // the address "K/01"
    ASSERT_TRUE(
        PumpUntil([&] { return unrouted.size() == 2 && desk->Caller()->GetWaitingCount() == 3; }));
    using Seen = std::pair<CString, CString>;
    EXPECT_EQ(unrouted[0], (Seen{"K01", " /Data KioskLogin/KioskId K01"}));
    EXPECT_EQ(unrouted[1], (Seen{"K/01", " /Data Ticket/QClientId A001"}));

    std::vector<CString> added;
    for (int tries = 0; tries < 50 && added.size() < 2; ++tries) {
        Pump();
        for (const CString& text : peer->ReadAll(10)) {
            if (GetStrValue(text, "/Cmd") == "AddClient") {
                added.push_back(text);
            }
        }
    }
    EXPECT_EQ(added, (std::vector<CString>{"/CallerAddr K01 /Cmd AddClient /QueueId 01 /Name ",
                                           "/CallerAddr K//01 /Cmd AddClient /QueueId 01 /Name "}));
    EXPECT_EQ(hostWindow.LinkCodes(), (Codes{LINK_CONNECTING, LINK_CONNECTED}));
}

TEST_F(KeeperTest, ASilentLinkIsProbedAndEndedWhenTheProbeIsNotAnswered) {
    TestListener listener;
    LinkKeeperSettings settings;
    settings.keepAliveMs = 400;
    settings.answerTimeoutMs = 200;
    Make({listener.Port()}, settings);
    keeper->Start();
    auto peer = LogInThrough(listener, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(peer);
    ReadCommand(*peer, "GetMessage");  // the caller's own requests after the log-in
    peer->ReadAll(20);

    // Answered probes keep the link.
    for (int round = 0; round < 2; ++round) {
        timers->Advance(400);
        const CString probe = ReadCommand(*peer, "GetMessage");
        EXPECT_EQ(probe, "/CallerAddr 0101 /Cmd GetMessage /Style CallMsg");
        peer->SendText(kCallMsg);
        ASSERT_TRUE(PumpUntil([&] { return desk->Caller()->GetWaitingCount() == 3; }));
        timers->Advance(100);
        Pump();
    }
    EXPECT_FALSE(HasLink(hostWindow, LINK_LOST));
    // An unanswered one ends it.
    timers->Advance(400);
    EXPECT_FALSE(ReadCommand(*peer, "GetMessage").IsEmpty());
    timers->Advance(250);
    ASSERT_TRUE(PumpUntil([&] { return HasLink(hostWindow, LINK_LOST); }));
    for (const LinkRecord& record : hostWindow.links) {
        if (record.code == LINK_LOST) {
            EXPECT_EQ(record.error, ETIMEDOUT);
        }
    }
    EXPECT_TRUE(peer->SawEndOfStream());
}

// The host may destroy the keeper inside any of its notifications (AddressSanitizer watches);
// the keeper's callers go with it, each with its code 8.
TEST(KeeperLifetimeTest, TheKeeperCanBeDestroyedInsideEachOfItsNotifications) {
    for (const WPARAM code :
         {LINK_CONNECTING, LINK_CONNECTED, LINK_LOGGED_IN, LINK_LOST, LINK_RETRYING}) {
        SCOPED_TRACE(code);
        TestListener listener;
        LinkWindow window;
        LinkWindow deskWindow;
        LinkKeeperSettings settings;
        settings.servers.push_back(ServerAddress{"127.0.0.1", listener.Port()});
        settings.backoff = {5, 20, 2.0, 0.0};
        settings.callTimerMs = 5;
        auto* keeper = new CLinkKeeper(&window, settings);
        KeptCallerOptions options;
        options.phyAddr = "0101";
        options.window = &deskWindow;
        int made = 0;
        options.setUp = [&](CCaller&) { ++made; };
        CKeptCaller* desk = keeper->AddCaller(options);
        bool destroyed = false;
        auto destroyAt = [&](const LinkRecord& record) {
            if (record.code == code && !destroyed) {
                destroyed = true;
                delete keeper;
            }
        };
        window.onLink = destroyAt;
        deskWindow.onLink = destroyAt;
        keeper->Start();
        auto pump = [] { CEventLoop::Current().RunOnce(2); };
        auto peer = listener.Accept(pump);
        ASSERT_TRUE(destroyed || peer);
        if (!destroyed) {
            ASSERT_TRUE(RunLoopUntil([&] { return destroyed || desk->Caller() != nullptr; }));
        }
        if (!destroyed) {
            keeper->Login(desk, "1001", "pw", "Doctor");
            CString login;
            ASSERT_TRUE(peer->ReadText(login));
            peer->SendText(LoginAnswer("0101", "1001", "0123456789abcdef0123456789abcdef"));
            ASSERT_TRUE(RunLoopUntil([&] { return destroyed || desk->Caller()->IsLogin(); }));
        }
        if (!destroyed) {
            peer->Close();
        }
        ASSERT_TRUE(RunLoopUntil([&] { return destroyed; }));
        DrainLoop(30);
        // Every caller the desk had is gone, each with its code 8 from the release.
        int released = 0;
        for (const Notification& n : deskWindow.received) {
            released += n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_RELEASED;
        }
        EXPECT_EQ(released, made);
        EXPECT_GE(made, code == LINK_CONNECTING ? 0 : 1);
    }
}

}  // namespace
