// The server's loop thread under a busy load, traced with strace: it never checkpoints, truncates
// nor starts the log, and syncs only where its durability promises. A suite of its own that runs
// alone: strace slows the traced server, and the load must fill the log past its checkpoints.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attacks/AttackFixture.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"

namespace attacks {
namespace {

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
// load's first connection and a connection made after it, the loop never cuts a file, never
// syncs the database file (the checkpoint thread does, and it did), never writes a new log's
// header (the checkpoint thread does, and syncs it: SQLite's sync before new pages overwrite the
// old ones), and it syncs the log only where it promises: with "process" never, with "power"
// once after each commit's writes. The log was started again under the load, and stayed short.
TEST(LoopTraceTest, TheLoopNeverCheckpointsAndSyncsTheLogOnlyForItsCommits) {
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is not installed (tools/install-deps)";
    for (const qserver::Durability durability :
         {qserver::Durability::Process, qserver::Durability::Power}) {
        const bool power = durability == qserver::Durability::Power;
        SCOPED_TRACE(power ? "power" : "process");
        TempDir dir;
        qserver::Config config = FloodClinic();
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
        int headers = 0;                 // the loop's writes of a new log's header
        int otherHeaders = 0;            // another thread's, each followed by its sync of the log
        int commitSyncs = 0;             // the loop's syncs of the log after a commit's writes
        int checkpointSyncs = 0;         // the database file synced by another thread
        bool frames = false;             // since the loop's last sync of the log
        std::set<std::string> unsynced;  // the threads that wrote a header and did not sync since
        for (const TracedCall& call : calls) {
            const bool sync = call.call == "fdatasync" || call.call == "fsync";
            const bool isHeader =
                call.call == "pwrite64" && call.file == wal && call.offset == 0 && call.bytes == 32;
            if (call.thread != loop) {
                checkpointSyncs += sync && call.file == server.Database() ? 1 : 0;
                if (isHeader) {
                    ++otherHeaders;
                    unsynced.insert(call.thread);
                } else if (sync && call.file == wal) {
                    unsynced.erase(call.thread);
                }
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
                headers += isHeader ? 1 : 0;
                frames = frames || !isHeader;
            } else if (sync) {
                EXPECT_EQ(call.file, wal);
                EXPECT_TRUE(power) << "a sync of the log with \"process\"";
                EXPECT_TRUE(frames) << "a sync of the log with nothing written";
                commitSyncs += frames ? 1 : 0;
                frames = false;
            }
        }
        EXPECT_EQ(accepts, kKiosks + 1);
        EXPECT_EQ(headers, 0) << "the loop started the log";
        EXPECT_GE(otherHeaders, 1) << "the log was not started again under the load";
        EXPECT_TRUE(unsynced.empty()) << "a new log's header written and not synced";
        EXPECT_GT(checkpointSyncs, 0);
        if (power) {
            EXPECT_GE(commitSyncs, kRequests / kAtOnce);
        }
    }
}

}  // namespace
}  // namespace attacks
