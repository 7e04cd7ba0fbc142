// The real server keeps a desk's session when its connection closes, and its timer gives the
// held client back to its queue when the grace period of the configuration ends, not before.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/ErrorCodeText.h"

namespace {

// Two doctors of one queue, with the passwords "demo1001" and "demo1002", a kiosk K01 with the
// secret "demoK01" (hashes made with --hash-password), and a grace period of 2 s.
const char* const kConfig = R"({
  "queues": [{"id": "01", "name": "Internal", "ticketPrefix": "A"}],
  "workers": [
    {"id": "1001", "name": "Dr. Wang", "queues": ["01"],
     "passwordHash": "$y$j9T$DyPTmeYVs2Z9l4dwwnb6Z.$hZKPnyiT/S9ODCwlHgrmP3rq5GcC20AHTqK5bZNieU/"},
    {"id": "1002", "name": "Dr. Li", "queues": ["01"],
     "passwordHash": "$y$j9T$S7G18x/3QMXo3RYokm5Ci/$Ol/vi17lTtV7dCtPhTSfjhzO5asKSxz0T/YJJ.luHrB"}
  ],
  "desks": [{"address": "0101", "name": "Room 1", "queues": ["01"]},
            {"address": "0102", "name": "Room 2", "queues": ["01"]}],
  "kiosks": [{"id": "K01",
              "secretHash": "$y$j9T$ZvmEVZ9Kj1JjzL6nyrhNi1$fYv1aVToGHg7M7qc.jFEYs7boN9hDbbNczPJizVpkC4"}],
  "sessions": {"graceSeconds": 2}
})";

std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), key).Str();
}

// What a call of Room 2 brings: the id of the client called, or "" with the error code.
std::string CallAtRoom2(ScriptedPeer& desk) {
    const auto answer =
        Exchange(desk, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE", "TransferItem", 1000);
    const std::string called = Field(FirstOf(answer, "TransferItem"), "/QClientId");
    return called.empty() ? "error " + Field(FirstOf(answer, "Error"), "/ErrorCode") : called;
}

TEST(DetachedSessionTest, TheHeldClientReturnsToItsQueueWhenTheGraceEndsNotBefore) {
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string config = dir.path() + "/clinic.json";
    std::ofstream(config) << kConfig;
    CServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(
        QServerBinary(),
        {"--listen", "127.0.0.1:0", "--config", config, "--db", dir.path() + "/clinic.db"}, 5000,
        error))
        << error;

    auto wang = ConnectPeer(server.Port());
    auto li = ConnectPeer(server.Port());
    ASSERT_TRUE(wang && li);
    ASSERT_FALSE(
        FirstOf(Exchange(*wang, "0101", "/Cmd Login /UserId 1001 /Password demo1001/CallerStyle x",
                         "Login"),
                "Login")
            .empty());
    ASSERT_FALSE(
        FirstOf(Exchange(*li, "0102", "/Cmd Login /UserId 1002 /Password demo1002/CallerStyle x",
                         "Login"),
                "Login")
            .empty());
    ASSERT_FALSE(
        FirstOf(Exchange(*li, "K01", "/Cmd KioskLogin /KioskId K01 /Secret demoK01", "KioskLogin"),
                "KioskLogin")
            .empty());
    ASSERT_EQ(Field(FirstOf(Exchange(*li, "K01", "/Cmd AddClient /QueueId 01 /Name V", "Ticket"),
                            "Ticket"),
                    "/QClientId"),
              "A001");
    ASSERT_EQ(Field(FirstOf(Exchange(*wang, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE",
                                     "TransferItem"),
                            "TransferItem"),
                    "/QClientId"),
              "A001");

    wang->Close();
    const auto closed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(CallAtRoom2(*li), "error " + CodeText(SERVER_ERROR_NOBODY_WAITING))
        << "the held client returned at once";

    std::string called;
    while (std::chrono::steady_clock::now() - closed < std::chrono::seconds(6)) {
        called = CallAtRoom2(*li);
        if (called == "A001") {
            break;
        }
        EXPECT_EQ(called, "error " + CodeText(SERVER_ERROR_NOBODY_WAITING));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto after = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(called, "A001");
    // The grace counts whole seconds of the clock: 2 s of it are more than 1 s of real time.
    EXPECT_GE(after, std::chrono::seconds(1));
}

}  // namespace
