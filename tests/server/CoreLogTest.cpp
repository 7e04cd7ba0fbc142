// What the core writes to the log as callers work: a log-in and a log-off with worker, desk and
// peer, every "Error" sent with its code, a command slower than the threshold (a store that takes
// its time to commit), and never the password.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "support/ErrorCodeText.h"

namespace qserver {
namespace {

class CoreLogTest : public CoreTest {};

// The line of text that holds part; empty when none.
std::string LineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

TEST_F(CoreLogTest, LogInsLogOffsErrorsAndSlowCommandsAreLines) {
    CapturedLog log;
    // Password checks run inline here, and take their time under the sanitizers.
    m_core->SetSlowCommandMs(100000);
    m_core->OnConnect(1, "10.0.0.5", 40001);
    LogIn(1, "0101", "1001");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");  // nobody waits: 12005
    Command(1, "0101", "/Cmd LogOff");
    Command(1, "0102", "/Cmd Login /UserId 1002 /Password Sw0rdfish/CallerStyle Doctor /end");
    KioskLogIn(2, "kiosk");
    // A store that takes 300 ms for a commit makes the ticket command slow beyond 150 ms.
    m_core->SetSlowCommandMs(150);
    m_store->SetWriteFault([](const char* sql) {
        if (std::string(sql).rfind("COMMIT", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return SQLITE_OK;
    });
    Ticket("01", "a");
    Command(2, "kiosk", "/Cmd AddClient /QueueId 01 /Name b");
    m_store->SetWriteFault(nullptr);
    Command(2, "kiosk", "/Cmd AddClient /QueueId 01 /Name c");
    const std::string text = log.Text();
    struct Expected {
        const char* event;
        std::string fields;  // in the event's line
    };
    const Expected lines[] = {
        {"event=login ", "worker=1001 desk=0101 conn=1 peer=10.0.0.5:40001"},
        {"event=error_sent", "conn=1 caller=0101 code=" + CodeText(SERVER_ERROR_NOBODY_WAITING) +
                                 " message=\"nobody is waiting\""},
        {"event=logoff", "worker=1001 desk=0101 conn=1"},
        {"event=login_failed", "peer=10.0.0.5:40001 desk=0102 worker=1002 worker_failures=1"},
        {"level=warn event=slow_command command=AddClient ms=", "threshold_ms=150 conn=2"},
    };
    for (const Expected& line : lines) {
        EXPECT_NE(LineWith(text, line.event).find(line.fields), std::string::npos)
            << line.event << " in:\n"
            << text;
    }
    size_t slow = 0;
    for (size_t at = text.find("event=slow_command"); at != std::string::npos;
         at = text.find("event=slow_command", at + 1)) {
        ++slow;
    }
    EXPECT_EQ(slow, 1u) << text;  // the server's own ticket is no command; the fast one is not slow
    EXPECT_EQ(text.find("Sw0rdfish"), std::string::npos) << text;
}

}  // namespace
}  // namespace qserver
