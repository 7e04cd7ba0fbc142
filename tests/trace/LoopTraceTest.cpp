// The server's loop thread under a busy load, traced with strace: it never checkpoints nor
// truncates the log, and syncs only where its durability promises. A suite of its own that runs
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
// load's first connection and a connection made after it, the loop never cuts a file and never
// syncs the database file (the checkpoint thread does, and it did), and it syncs the log only
// where it promises: with "process" only for the new header of a log the checkpoint thread
// started again (SQLite's sync before new pages overwrite the old ones), with "power" besides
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
