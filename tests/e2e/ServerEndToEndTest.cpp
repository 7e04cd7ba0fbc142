// The library's callers against the real varnet-qserver process and its built-in sample clinic:
// a desk and a hall display share one connection, a kiosk issues a ticket, the desk calls and
// serves the client, the server shuts down, and its report counts the service; simulated
// arrivals and the password hashing of the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/HostWindow.h"
#include "support/ScriptedPeer.h"
#include "varnet.h"

namespace {

// The server binary of the same build tree, next to the tests folder.
std::string ServerPath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/server/varnet-qserver";
}

class ServerProcess {
public:
    ServerProcess(const std::string& binary, std::vector<std::string> options) {
        options.insert(options.begin(), {binary, "--listen", "127.0.0.1:0"});
        std::vector<char*> argv;
        for (std::string& option : options) {
            argv.push_back(&option[0]);
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        std::string line;
        pollfd ready{m_out, POLLIN, 0};
        char ch = 0;
        while (poll(&ready, 1, 5000) > 0 && read(m_out, &ch, 1) == 1 && ch != '\n') {
            line += ch;
        }
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) {
            m_port = static_cast<UINT>(std::stoul(line.substr(prefix.size())));
        }
    }
    ~ServerProcess() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    UINT port() const { return m_port; }
    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int Stop() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    UINT m_port = 0;
    bool m_reaped = false;
};

bool RunUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        CEventLoop::Current().RunOnce(20);
    }
    return true;
}

bool Has(const std::vector<WPARAM>& codes, WPARAM code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

size_t MediaCount(const RecordingWindow& window) {
    return window.Media().size();
}

TEST(ServerEndToEndTest, DeskAndDisplayFollowATicketFromArrivalToService) {
    const std::string binary = ServerPath();
    if (access(binary.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the server is not built (VARNET_BUILD_SERVER): " << binary;
    }
    char dir[] = "/tmp/qserver-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string db = std::string(dir) + "/clinic.db";
    ServerProcess server(binary, {"--db", db});
    ASSERT_NE(server.port(), 0u);

    RecordingWindow deskWindow;
    RecordingWindow hallWindow;
    CPtrList callers;
    auto* desk = new CCaller(&deskWindow, "0101");
    auto* hall = new CCaller(&hallWindow, "0900");
    hall->SetVirtual(TRUE);
    callers.AddTail(desk);
    callers.AddTail(hall);
    auto* socket = new CCallerSocket(&callers);
    ASSERT_TRUE(socket->Create());
    ASSERT_TRUE(socket->Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(RunUntil([&] { return desk->IsConnect() != 0; }));

    desk->Login("1001", "demo1001", "Doctor");
    hall->Login("9001", "demo9001", "Display");
    ASSERT_TRUE(RunUntil([&] {
        return Has(deskWindow.EventCodes(), CALLER_EVENT_QUEUES) &&
               Has(hallWindow.EventCodes(), CALLER_EVENT_QUEUES);
    }));
    EXPECT_EQ(desk->GetUserNameA(), "Dr. Wang");
    EXPECT_EQ(desk->GetWndName(), "Consulting room one");
    ASSERT_NE(hall->GetAttachQueue("01"), nullptr);
    ASSERT_NE(hall->GetAttachQueue("03"), nullptr);

    // A kiosk issues a ticket: the display's queue holds it, the desk counts it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ScriptedPeer kiosk(fd);
    kiosk.SendText("/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name Zhao San");
    CString ticket;
    ASSERT_TRUE(kiosk.ReadText(ticket, 3000));
    EXPECT_EQ(GetStrValue(ticket, "/QClientId"), "A001");
    ASSERT_TRUE(RunUntil([&] {
        return hall->GetAttachQueue("01")->GetCount() == 1 && desk->GetQueueWaitCount("01") == 1 &&
               desk->GetWaitingCount() == 1;
    }));

    // The desk calls: the client is its current client and is announced; the display lets it go
    // from its queue and announces it too.
    const size_t hallMedia = MediaCount(hallWindow);
    desk->Call("", "", FALSE);
    ASSERT_TRUE(RunUntil([&] {
        return desk->GetCurClientId() == "A001" && hall->GetAttachQueue("01")->GetCount() == 0 &&
               MediaCount(hallWindow) > hallMedia;
    }));
    EXPECT_EQ(desk->GetCurClient()->GetName(), "Zhao San");
    EXPECT_TRUE(Has(deskWindow.EventCodes(), CALLER_EVENT_CLIENT_ADDED));

    desk->BeginDealwith();
    desk->EndDealWith("");
    ASSERT_TRUE(RunUntil([&] { return desk->GetClientCount() == 0; }));
    EXPECT_EQ(desk->GetDealWithCount(), 1u);
    CCaller::CScoreData score{};
    score.score = 5;
    desk->Score(score);

    // Nobody waits any more.
    desk->Call("", "", TRUE);
    ASSERT_TRUE(RunUntil([&] { return Has(deskWindow.EventCodes(), CALLER_EVENT_NO_CLIENT); }));
    EXPECT_EQ(desk->GetWaitingCount(), 0u);

    // Shutting down tells both callers, which release themselves; the socket goes with the
    // connection.
    EXPECT_EQ(server.Stop(), 0);
    ASSERT_TRUE(RunUntil([&] {
        return Has(deskWindow.EventCodes(), CALLER_EVENT_RELEASED) &&
               Has(hallWindow.EventCodes(), CALLER_EVENT_RELEASED) && callers.IsEmpty();
    }));
    RunUntil([] { return false; }, 200);  // the socket sees the end of the connection

    const std::string command = binary + " report --db " + db;
    FILE* report = popen(command.c_str(), "r");
    ASSERT_NE(report, nullptr);
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), report)) {
        text += buffer;
    }
    EXPECT_EQ(pclose(report), 0);
    EXPECT_NE(text.find("1001     Dr. Wang                  1"), std::string::npos) << text;
    unlink(db.c_str());
    rmdir(dir);
}

TEST(ServerEndToEndTest, SimulatedArrivalsReachTheDisplay) {
    const std::string binary = ServerPath();
    if (access(binary.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the server is not built (VARNET_BUILD_SERVER): " << binary;
    }
    ServerProcess server(binary, {"--arrivals", "3:3000"});
    ASSERT_NE(server.port(), 0u);
    RecordingWindow window;
    CPtrList callers;
    auto* hall = new CCaller(&window, "0900");
    hall->SetVirtual(TRUE);
    callers.AddTail(hall);
    auto* socket = new CCallerSocket(&callers);
    ASSERT_TRUE(socket->Create());
    ASSERT_TRUE(socket->Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(RunUntil([&] { return hall->IsConnect() != 0; }));
    hall->Login("9001", "demo9001", "Display");
    ASSERT_TRUE(RunUntil([&] { return hall->GetAttachQueue("01") != nullptr; }));
    ASSERT_TRUE(RunUntil(
        [&] {
            DWORD total = 0;
            for (const char* id : {"01", "02", "03"}) {
                total += hall->GetAttachQueue(id)->GetCount();
            }
            return total >= 20;
        },
        5000));
    EXPECT_EQ(server.Stop(), 0);
    ASSERT_TRUE(RunUntil([&] { return callers.IsEmpty(); }));
    RunUntil([] { return false; }, 200);
}

TEST(ServerEndToEndTest, HashPasswordPrintsAHashOfTheLineRead) {
    const std::string binary = ServerPath();
    if (access(binary.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the server is not built (VARNET_BUILD_SERVER): " << binary;
    }
    FILE* out = popen(("printf 'open sesame\\n' | " + binary + " --hash-password").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
    EXPECT_EQ(pclose(out), 0);
    const std::string hash(line);
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("open sesame"), std::string::npos);
}
}  // namespace
