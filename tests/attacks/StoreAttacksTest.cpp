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

qserver::Config Clinic() {
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    config.limits.clients = 100000;
    return config;
}

std::set<std::string> OpenTicketIds(const std::string& database) {
    qserver::SqliteStore store(database);
    EXPECT_TRUE(store.IsOpen()) << store.Error();
    std::set<std::string> ids;
    for (const qserver::TicketRow& row : store.OpenTickets()) {
        ids.insert(row.id);
    }
    return ids;
}

// A database bounded to 96 KiB fills up under a ticket flood, as a small disk does: every ticket
// acknowledged is on disk, the failures are answered 12012, after three in a row the server is
// read-only (12013, told to the desk once), and SIGTERM then exits 3.
TEST(StoreAttacksTest, AFullDatabaseLosesNoAcknowledgedTicket) {
    TempDir dir;
    qserver::Config config = Clinic();
    config.limits.maxDatabaseBytes = 96 * 1024;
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
        Server first(dir, Clinic());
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

        Server second(dir, Clinic());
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
    Server first(dir, Clinic());
    std::string error;
    ASSERT_TRUE(first.Start(error)) << error;
    Server second(dir, Clinic());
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
    Server third(dir, Clinic());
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
    qserver::Config config = Clinic();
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

// One system call of a thread, as strace -f -y writes it: the file of its first argument and,
// for a write, its length and offset.
struct TracedCall {
    std::string thread;
    std::string call;
    std::string file;
    long long bytes = -1;
    long long offset = -1;
    long long result = 0;
};

std::vector<TracedCall> ReadTrace(const std::string& path) {
    std::vector<TracedCall> calls;
    std::ifstream in(path);
    std::string line;
    const std::regex start(R"(^(\d+) +([a-z0-9_]+)\((?:\d+<([^>]*)>)?)");
    const std::regex resumed(R"(^(\d+) +<\.\.\. [a-z0-9_]+ resumed>)");
    const std::regex written(R"(, (\d+), (\d+)(?:\) =| <unfinished))");
    const std::regex result(R"(\) += (-?\d+))");
    std::map<std::string, size_t> unfinished;  // a thread's call whose result comes later
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, resumed)) {
            const auto call = unfinished.find(match[1]);
            if (call != unfinished.end() && std::regex_search(line, match, result)) {
                calls[call->second].result = std::stoll(match[1]);
            }
            continue;
        }
        if (!std::regex_search(line, match, start)) {
            continue;  // a signal, an exit
        }
        TracedCall call{match[1], match[2], match[3]};
        if (call.call == "pwrite64" && std::regex_search(line, match, written)) {
            call.bytes = std::stoll(match[1]);
            call.offset = std::stoll(match[2]);
        }
        if (std::regex_search(line, match, result)) {
            call.result = std::stoll(match[1]);
        } else {
            unfinished[call.thread] = calls.size();
        }
        calls.push_back(call);
    }
    return calls;
}

// The server's loop under a busy load on a database file, its system calls traced: between the
// load's first connection and a connection made after it, the loop never cuts a file and never
// syncs the database file (the checkpoint thread does, and it did), and it syncs the log only
// where it promises: with "process" only for the new header of a log the checkpoint thread
// started again (SQLite's sync before new pages overwrite the old ones), with "power" besides
// once after each commit's writes. The log was started again under the load, and stayed short.
TEST(StoreAttacksTest, TheLoopNeverCheckpointsAndSyncsTheLogOnlyForItsCommits) {
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is not installed (tools/install-deps)";
    for (const qserver::Durability durability :
         {qserver::Durability::Process, qserver::Durability::Power}) {
        const bool power = durability == qserver::Durability::Power;
        SCOPED_TRACE(power ? "power" : "process");
        TempDir dir;
        qserver::Config config = Clinic();
        config.durability = durability;
        Server server(dir, config);
        const std::string trace = dir.path() + "/trace";
        server.RunThrough({"/usr/bin/strace", "--seccomp-bpf", "-f", "-y", "-o", trace, "-e",
                           "trace=execve,accept,accept4,pwrite64,fsync,fdatasync,ftruncate"});
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error << server.Log();
        // Four kiosks, ten tickets asked at a time each: the log grows by a few pages per group,
        // past the length at which the checkpoint thread starts it again.
        constexpr int kKiosks = 4;
        constexpr int kRequests = 9000;
        constexpr int kAtOnce = 10;
        std::vector<std::thread> kiosks;
        std::atomic<int> answered{0};
        for (int k = 0; k < kKiosks; ++k) {
            kiosks.emplace_back([&, k] {
                Peer kiosk(server.Port());
                if (Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data") !=
                    "KioskLogin") {
                    return;
                }
                const std::string ask = "/Cmd AddClient /QueueId 0" + std::to_string(1 + k % 3) +
                                        " /Name k" + std::to_string(k);
                for (int sent = 0; sent < kRequests; sent += kAtOnce) {
                    for (int i = 0; i < kAtOnce; ++i) {
                        kiosk.Send("K01", ask);
                    }
                    for (int i = 0; i < kAtOnce; ++i) {
                        if (Field(kiosk.Await("K01", {"Ticket"}), "/Data") != "Ticket") {
                            return;
                        }
                        ++answered;
                    }
                }
            });
        }
        for (std::thread& kiosk : kiosks) {
            kiosk.join();
        }
        EXPECT_EQ(answered, kKiosks * kRequests);
        Peer after(server.Port());  // the loop's accept after the load ends what is judged
        EXPECT_EQ(Field(after.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"),
                  "KioskLogin");
        struct stat log {};
        ASSERT_EQ(stat((server.Database() + "-wal").c_str(), &log), 0);
        EXPECT_LT(log.st_size, 3LL * qserver::SqliteStore::kCheckpointPages * 4096);
        std::vector<TracedCall> calls = ReadTrace(trace);
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(calls.front().call, "execve");
        const std::string loop = calls.front().thread;  // the server's main thread
        // The server is stopped, not strace: strace would leave it running.
        kill(std::stoi(loop), SIGTERM);
        server.Stop();
        calls = ReadTrace(trace);
        const std::string wal = server.Database() + "-wal";
        int accepts = 0;
        int headers = 0;          // the loop's writes of a new log's header
        int commitSyncs = 0;      // the loop's syncs of the log after a commit's writes
        int checkpointSyncs = 0;  // the database file synced by another thread
        bool header = false;      // since the loop's last sync of the log
        bool frames = false;
        for (const TracedCall& call : calls) {
            if (call.thread != loop) {
                const bool sync = call.call == "fdatasync" || call.call == "fsync";
                checkpointSyncs += sync && call.file == server.Database() ? 1 : 0;
                continue;
            }
            if (call.call == "accept" || call.call == "accept4") {
                accepts += call.result >= 0 ? 1 : 0;
                continue;
            }
            if (accepts == 0 || accepts > kKiosks) {
                continue;  // the start and the end of the server
            }
            SCOPED_TRACE(call.call + " " + call.file);
            EXPECT_NE(call.call, "ftruncate");
            if (call.call == "pwrite64" && call.file == wal) {
                const bool isHeader = call.offset == 0 && call.bytes == 32;
                headers += isHeader ? 1 : 0;
                header = header || isHeader;
                frames = frames || !isHeader;
            } else if (call.call == "fdatasync" || call.call == "fsync") {
                EXPECT_EQ(call.file, wal);
                if (power) {
                    EXPECT_TRUE(header || frames) << "a sync of the log with nothing written";
                    commitSyncs += frames ? 1 : 0;
                } else {
                    EXPECT_TRUE(header) << "a sync of the log but for a new header";
                }
                header = frames = false;
            }
        }
        EXPECT_EQ(accepts, kKiosks + 1);
        EXPECT_GE(headers, 1) << "the log was not started again under the load";
        EXPECT_GT(checkpointSyncs, 0);
        if (power) {
            EXPECT_GE(commitSyncs, kRequests / kAtOnce);
        }
    }
}

}  // namespace
}  // namespace attacks
