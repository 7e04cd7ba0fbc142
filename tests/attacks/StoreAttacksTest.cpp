// The real server against a failing store: a database that fills up, one it cannot write, one
// that is damaged, and two servers on one database. Nothing acknowledged may be missing from the
// database afterwards, and a server that cannot keep what it acknowledges does not serve.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "AttackFixture.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"

namespace attacks {
namespace {

std::set<std::string> OpenTicketIds(const std::string& database) {
    qserver::SqliteStore store(database);
    EXPECT_TRUE(store.IsOpen()) << store.Error();
    std::set<std::string> ids;
    for (const qserver::TicketRow& row : store.OpenTickets()) {
        ids.insert(row.id);
    }
    return ids;
}

// The bytes of a new database as the server makes it: its empty schema.
size_t EmptyDatabaseBytes() {
    TempDir scratch;
    const std::string file = scratch.path() + "/empty.db";
    {
        qserver::SqliteStore store(file);
        EXPECT_TRUE(store.IsOpen()) << store.Error();
    }
    struct stat made {};
    EXPECT_EQ(::stat(file.c_str(), &made), 0) << file;
    return static_cast<size_t>(made.st_size);
}

// A database bounded to the empty schema (a 4 KiB page per table and index) and five pages more
// (some fifty tickets) fills up under a ticket flood, as a small disk does: every ticket
// acknowledged is on disk, the failures are answered 12012, after three in a row the server is
// read-only (12013, told to the desk once), and SIGTERM then exits 3.
TEST(StoreAttacksTest, AFullDatabaseLosesNoAcknowledgedTicket) {
    TempDir dir;
    qserver::Config config = FloodClinic();
    config.limits.maxDatabaseBytes = EmptyDatabaseBytes() + 5 * 4096;
    Server server(dir, config);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    Peer desk(server.Port());
    ASSERT_EQ(Field(desk.Ask("0101", LoginCommand("1001"), {"Login"}), "/Data"), "Login");
    Peer kiosk(server.Port());
    ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"), "KioskLogin");

    std::set<std::string> acknowledged;
    std::vector<int> errors;
    const std::string name(60, 'v');
    for (int i = 0; i < 20000 && errors.size() < 4; ++i) {
        const std::string answer =
            kiosk.Ask("K01", "/Cmd AddClient /QueueId 01 /Name " + name, {"Ticket"});
        ASSERT_FALSE(answer.empty()) << "no answer to ticket " << i;
        if (ErrorCode(answer) < 0) {
            ASSERT_TRUE(errors.empty()) << "a ticket acknowledged after a failure";
            acknowledged.insert(Field(answer, "/QClientId"));
        } else {
            errors.push_back(ErrorCode(answer));
        }
    }
    EXPECT_GT(acknowledged.size(), 50u);
    EXPECT_EQ(errors, (std::vector<int>{SERVER_ERROR_STORE_FAILED, SERVER_ERROR_STORE_FAILED,
                                        SERVER_ERROR_STORE_FAILED, SERVER_ERROR_READ_ONLY}));
    int readOnlyNotices = 0;
    for (const std::string& text : desk.Receive(500)) {
        readOnlyNotices += ErrorCode(text) == SERVER_ERROR_READ_ONLY ? 1 : 0;
    }
    EXPECT_EQ(readOnlyNotices, 1);
    // Reads are still answered.
    EXPECT_EQ(Field(desk.Ask("0101", "/Cmd GetMessage /Style CallMsg", {"CallMsg"}), "/Data"),
              "CallMsg");

    EXPECT_EQ(server.Stop(), 3);
    EXPECT_NE(server.Log().find("read-only"), std::string::npos) << server.Log();
    EXPECT_EQ(OpenTicketIds(server.Database()), acknowledged);
}

void Corrupt(const std::string& path, bool keepHeader) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    std::string garbage(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    }
    const std::streamoff from = keepHeader ? 4096 + 100 : 0;  // page 1 stays readable
    file.seekp(from);
    file.write(garbage.data() + from, size - from);
}

// A server refuses a database it cannot keep its promises in: damaged pages or a whole file of
// garbage (SQLite's quick check), and a file it may not write (its owner's mode, for a server
// that runs as another user than the file's owner).
TEST(StoreAttacksTest, ADamagedOrReadOnlyDatabaseIsRefusedAtStart) {
    struct Case {
        const char* name;
        const char* message;  // a part of the server's log
    };
    const Case cases[] = {
        {"damaged pages", "damaged"},
        {"garbage", "damaged"},
        {"read-only file", "cannot be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Server first(dir, FloodClinic());
        std::string error;
        ASSERT_TRUE(first.Start(error)) << error;
        {
            Peer kiosk(first.Port());
            ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"),
                      "KioskLogin");
            for (int i = 0; i < 200; ++i) {
                ASSERT_EQ(
                    Field(
                        kiosk.Ask("K01", "/Cmd AddClient /QueueId 02 /Name " + std::string(50, 'x'),
                                  {"Ticket"}),
                        "/Data"),
                    "Ticket");
            }
        }
        ASSERT_EQ(first.Stop(), 0);

        Server second(dir, FloodClinic());
        const std::string name = c.name;
        if (name == "read-only file") {
            ASSERT_EQ(chmod(second.Database().c_str(), 0444), 0);
            ASSERT_EQ(chmod((second.Database() + ".lock").c_str(), 0666), 0);
            if (geteuid() == 0) {
                // Root writes whatever the mode says: the server runs as nobody, as a service
                // account would.
                second.RunThrough(
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
            }
        } else {
            Corrupt(second.Database(), name == "damaged pages");
        }
        EXPECT_FALSE(second.Start(error));
        EXPECT_EQ(second.Stop(), 1);
        EXPECT_NE(second.Log().find(c.message), std::string::npos) << second.Log();
        EXPECT_NE(second.Log().find(second.Database()), std::string::npos) << second.Log();
    }
}

// A second server on a database in use refuses to start and names the first one's pid; the first
// serves on; a killed server's lock goes with its process.
TEST(StoreAttacksTest, TwoServersNeverShareADatabase) {
    TempDir dir;
    Server first(dir, FloodClinic());
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    Server second(dir, FloodClinic());
    EXPECT_FALSE(second.Start(error));
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_NE(second.Log().find("in use by another server (pid " + std::to_string(first.Pid())),
              std::string::npos)
        << second.Log();

    Peer kiosk(first.Port());
    ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"), "KioskLogin");
    EXPECT_EQ(
        Field(kiosk.Ask("K01", "/Cmd AddClient /QueueId 01 /Name Zhao", {"Ticket"}), "/QClientId"),
        "A001");

    kill(first.Pid(), SIGKILL);
    EXPECT_EQ(first.Stop(), -1);
    Server third(dir, FloodClinic());
    ASSERT_TRUE(third.Start(error)) << error << third.Log();
    EXPECT_EQ(third.Stop(), 0);
    EXPECT_EQ(OpenTicketIds(third.Database()), std::set<std::string>{"A001"});
}

// SQLite's full check of the file (every page, every index against its table): "ok" or what it
// found.
std::string IntegrityCheck(const std::string& database) {
    sqlite3* db = nullptr;
    std::string verdict;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
            while (sqlite3_step(check) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(check, 0);
                verdict += text ? reinterpret_cast<const char*>(text) : "";
            }
        }
        sqlite3_finalize(check);
    }
    verdict = verdict.empty() ? sqlite3_errmsg(db) : verdict;
    sqlite3_close(db);
    return verdict;
}

// The power-safe server (durability "power") killed with SIGKILL at a random moment while four
// kiosks flood it with tickets, five times over on one database: every ticket it acknowledged is
// in the database when it starts again, nothing it did not issue is, and the file passes SQLite's
// integrity check after every kill. (A kill ends the process, not the machine: the operating
// system still writes out what the server wrote. That the log reached the disk before each
// answer, which a power loss needs, rests on synchronous=FULL, not on this test.)
TEST(StoreAttacksTest, APowerSafeServerKilledUnderLoadLosesNothingItAcknowledged) {
    TempDir dir;
    qserver::Config config = FloodClinic();
    config.durability = qserver::Durability::Power;
    std::mt19937 random(std::random_device{}());
    std::set<std::string> acknowledged;
    for (int round = 0; round < 5; ++round) {
        const int killAfterMs = std::uniform_int_distribution<int>(20, 400)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                     std::to_string(killAfterMs) + " ms of load");
        Server server(dir, config);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error << server.Log();
        EXPECT_EQ(OpenTicketIds(server.Database()), acknowledged);

        std::atomic<bool> killed{false};
        std::atomic<int> loaded{0};
        std::mutex mutex;
        std::vector<std::thread> kiosks;
        for (int k = 0; k < 4; ++k) {
            kiosks.emplace_back([&, k] {
                Peer kiosk(server.Port());
                if (Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data") !=
                    "KioskLogin") {
                    return;
                }
                ++loaded;
                const std::string queue = k % 2 == 0 ? "01" : "02";
                while (!killed) {
                    const std::string answer = kiosk.Ask(
                        "K01", "/Cmd AddClient /QueueId " + queue + " /Name k" + std::to_string(k),
                        {"Ticket"}, 1000);
                    if (Field(answer, "/Data") != "Ticket") {
                        return;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged.insert(Field(answer, "/QClientId"));
                }
            });
        }
        while (loaded < 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        kill(server.Pid(), SIGKILL);
        killed = true;
        for (std::thread& kiosk : kiosks) {
            kiosk.join();
        }
        EXPECT_EQ(server.Stop(), -1);
        EXPECT_EQ(IntegrityCheck(server.Database()), "ok");
        // Every acknowledged ticket is there; a ticket committed whose answer the kill cut off
        // may be there too, and is counted from now on.
        const std::set<std::string> kept = OpenTicketIds(server.Database());
        for (const std::string& id : acknowledged) {
            EXPECT_EQ(kept.count(id), 1u) << id << " was acknowledged and is lost";
        }
        EXPECT_LE(kept.size(), acknowledged.size() + 4) << "more tickets than were asked for";
        acknowledged = kept;
    }
    EXPECT_GT(acknowledged.size(), 20u);
}

}  // namespace
}  // namespace attacks
