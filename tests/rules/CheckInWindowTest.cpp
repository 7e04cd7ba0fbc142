// Booked patients checked in against the real server on its simulated clock: the queue's check-in
// window at both its edges (a second before it opens: told when to come back; at its opening and
// at its close: as arrived at the earlier of now and the slot; a second after it: a walk-in of
// now, late), the place each takes among walk-ins, and the order a desk then calls. The
// appointments are in the SQLite file before the server starts, as a booking left them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "attacks/AttackFixture.h"
#include "config/Config.h"
#include "store/sqlite/SqliteStore.h"
#include "support/ErrorCodeText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

using attacks::ErrorCode;
using attacks::Field;
using attacks::KioskLoginCommand;
using attacks::LoginCommand;
using attacks::Peer;

TEST(CheckInWindowTest, TheWindowsEdgesDecideThePlaceAndTheDeskCallsInThatOrder) {
    ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
    TempDir dir{"checkin"};
    qserver::Config config = qserver::SampleClinic("en");
    config.queues[0].checkIn = {30, 15};
    attacks::Server server(dir, config);
    server.AddArguments({"--simulated-clock"});
    // The slot, a day from now (the simulated clock only moves forward); its window opens at
    // slot - 1800 and closes at slot + 900.
    const long long slot = static_cast<long long>(std::time(nullptr)) + 86400;
    {
        qserver::SqliteStore store(server.Database());
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        store.Begin();
        long long id = 0;
        for (const char* code : {"EARLY", "OPENS", "CLOSES", "LATE"}) {
            qserver::AppointmentRow row;
            row.id = ++id;
            row.client = "his";
            row.requestKey = code;
            row.code = code;
            row.name = std::string("Booked ") + code;
            row.queueId = config.queues[0].id;
            row.slotAt = static_cast<time_t>(slot);
            store.SaveAppointment(row);
        }
        ASSERT_TRUE(store.Commit()) << store.Error();
    }
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    Peer kiosk(server.Port());
    Peer desk(server.Port());
    ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"), "KioskLogin");
    ASSERT_EQ(Field(desk.Ask("0101", LoginCommand("1001"), {"Login"}), "/Data"), "Login");
    const auto clock = [&kiosk](long long at) {
        ASSERT_EQ(Field(kiosk.Ask("K01", "/Cmd Clock /At " + std::to_string(at), {"Clock"}), "/At"),
                  std::to_string(at));
    };
    const auto walkIn = [&kiosk](const std::string& name) {
        return Field(kiosk.Ask("K01", "/Cmd AddClient /QueueId 01 /Name " + name, {"Ticket"}),
                     "/QClientId");
    };
    // At a kiosk or at the desk: the answer.
    const auto checkIn = [&](Peer& peer, const std::string& address, const std::string& code) {
        return peer.Ask(address, "/Cmd CheckIn /BookingCode " + code, {"Ticket"});
    };

    clock(slot - 1900);
    const std::string w1 = walkIn("Walkin1");
    struct Case {
        long long at;  // seconds from the slot
        const char* code;
        bool atDesk;
        const char* late;      // the answer's /Late
        const char* position;  // the answer's /Position (from 0); empty: refused
        long long comeBackAt;  // refused: the answer's /ComeBackAt, from the slot
    };
    const Case cases[] = {
        {-1801, "EARLY", false, "", "", -1800},  // a second before the window
        {-1800, "OPENS", false, "", "1", 0},     // as of now: behind Walkin1
        {900, "CLOSES", true, "", "2", 0},       // as of the slot: ahead of Walkin2 (slot + 100)
        {901, "LATE", false, "1", "4", 0},       // a walk-in of now: the tail
        {902, "EARLY", true, "1", "5", 0},       // came back, late now
    };
    std::vector<std::string> booked;
    std::string w2;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " at slot " + std::to_string(c.at));
        if (c.at > 100 && w2.empty()) {
            clock(slot + 100);
            w2 = walkIn("Walkin2");
        }
        clock(slot + c.at);
        const std::string answer =
            c.atDesk ? checkIn(desk, "0101", c.code) : checkIn(kiosk, "K01", c.code);
        if (c.position[0] == '\0') {
            EXPECT_EQ(ErrorCode(answer), SERVER_ERROR_BAD_ARGUMENT) << answer;
            EXPECT_EQ(Field(answer, "/ComeBackAt"), std::to_string(slot + c.comeBackAt)) << answer;
            continue;
        }
        EXPECT_EQ(Field(answer, "/Data"), "Ticket") << answer;
        EXPECT_EQ(Field(answer, "/Position"), c.position) << answer;
        EXPECT_EQ(Field(answer, "/Late"), c.late) << answer;
        EXPECT_EQ(Field(answer, "/Booked"), std::to_string(slot)) << answer;
        booked.push_back(Field(answer, "/QClientId"));
    }
    ASSERT_EQ(booked.size(), 4u);
    // A code checks in once; an unknown one is refused, naming it.
    const std::string again = checkIn(kiosk, "K01", "OPENS");
    EXPECT_NE(again.find("no booked appointment has the code \"OPENS\""), std::string::npos)
        << again;

    std::vector<std::string> called;
    for (size_t i = 0; i < 6; ++i) {
        called.push_back(
            Field(desk.Ask("0101", "/Cmd Call /QClientId /QueueId 01 /Done TRUE", {"TransferItem"}),
                  "/QClientId"));
    }
    EXPECT_EQ(called,
              (std::vector<std::string>{w1, booked[0], booked[1], w2, booked[2], booked[3]}));
    // The store holds how each was checked in.
    qserver::SqliteStore store(server.Database());
    std::vector<std::string> states;
    for (long long id = 1; id <= 4; ++id) {
        states.push_back(store.AppointmentById(id)->state);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"late", "onTime", "onTime", "late"}));
}

}  // namespace
