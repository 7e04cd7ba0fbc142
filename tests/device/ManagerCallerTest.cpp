// The hardware caller's frames as they arrive at the far end of a serial line (a pseudo-terminal
// in raw mode), the pause after each frame, and the handles that take no frame.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/CallerHarness.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A pseudo-terminal: the library writes to the slave end (raw, so no byte is translated), the
// test reads what the device would receive from the master end.
class Line {
public:
    Line() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m_master, 0);
        EXPECT_EQ(grantpt(m_master), 0);
        EXPECT_EQ(unlockpt(m_master), 0);
        m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        EXPECT_GE(m_slave, 0);
        termios mode{};
        EXPECT_EQ(tcgetattr(m_slave, &mode), 0);
        cfmakeraw(&mode);
        EXPECT_EQ(tcsetattr(m_slave, TCSANOW, &mode), 0);
    }
    ~Line() {
        close(m_slave);
        close(m_master);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    HANDLE handle() const { return HandleFromFd(m_slave); }

    // Everything that arrived, waiting briefly for the first byte and for the rest.
    Bytes Received() {
        Bytes bytes;
        pollfd ready{m_master, POLLIN, 0};
        while (poll(&ready, 1, bytes.empty() ? 200 : 20) > 0) {
            unsigned char buffer[64];
            ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

private:
    int m_master = -1;
    int m_slave = -1;
};

struct FrameCase {
    const char* phyAddr;
    const char* shown;  // null: Beep
    int codePage;
    Bytes frame;
};

TEST(ManagerCaller, WritesOneFramePerCallAndPausesAfterIt) {
    const FrameCase cases[] = {
        {"5", nullptr, CP_GBK, {0x85, 0xC0, 0x4C}},
        {"64", nullptr, CP_GBK, {0x80, 0xC1, 0x4C}},
        {"63", nullptr, CP_GBK, {0xBF, 0xC0, 0x4C}},
        {"200", nullptr, CP_GBK, {0x88, 0xC3, 0x4C}},
        {"300", nullptr, CP_GBK, {0xAC, 0xC0, 0x4C}},
        {"caller", nullptr, CP_GBK, {0x80, 0xC0, 0x4C}},
        {" 12th", nullptr, CP_GBK, {0x8C, 0xC0, 0x4C}},
        {"-5", nullptr, CP_GBK, {0xBB, 0xC3, 0x4C}},
        {"99999999999999999999", nullptr, CP_GBK, {0xBF, 0xC3, 0x4C}},
        {"5", "123", CP_GBK, {0x85, 0xC0, 0x57, 0x31, 0x32, 0x33, 0x00, 0x00, 0x00}},
        {"12", "A0123456", CP_GBK, {0x8C, 0xC0, 0x57, 0x41, 0x30, 0x31, 0x32, 0x33, 0x34}},
        {"5", "", CP_GBK, {0x85, 0xC0, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        // Whole characters only: "AB" and two GBK characters fill the six bytes, "ABC" leaves
        // no room for the second one; UTF-8 "A" and two three-byte characters likewise.
        {"5", "AB\xD6\xD0\xCE\xC4", CP_GBK, {0x85, 0xC0, 0x57, 'A', 'B', 0xD6, 0xD0, 0xCE, 0xC4}},
        {"5", "ABC\xD6\xD0\xCE\xC4", CP_GBK, {0x85, 0xC0, 0x57, 'A', 'B', 'C', 0xD6, 0xD0, 0x00}},
        {"5",
         "A\xE4\xB8\xAD\xE6\x96\x87",
         CP_UTF8_MB,
         {0x85, 0xC0, 0x57, 'A', 0xE4, 0xB8, 0xAD, 0x00, 0x00}},
        {"5", "ABC\xD6\xD0\xCE\xC4", 1252, {0x85, 0xC0, 0x57, 'A', 'B', 'C', 0xD6, 0xD0, 0xCE}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(std::string(c.phyAddr) + " " + (c.shown ? c.shown : "(beep)"));
        ScopedCodePage codePage(c.codePage);
        ScopedSleeper sleeper;
        Line line;
        CManagerCaller device(nullptr, c.phyAddr);
        device.SetHandle(line.handle());
        EXPECT_EQ(c.shown ? device.Show(c.shown) : device.Beep(), RESULT_DONE);
        EXPECT_EQ(line.Received(), c.frame);
        EXPECT_EQ(sleeper.pauses(), std::vector<DWORD>{30});
    }
}

TEST(ManagerCaller, CopiesWriteToTheSameLine) {
    ScopedSleeper sleeper;
    Line line;
    CManagerCaller device(nullptr, "5");
    device.SetHandle(line.handle());
    CManagerCaller copy(device);
    CManagerCaller assigned(nullptr, "64");
    assigned = device;

    copy.Beep();
    assigned.Show("9");
    device.Beep();
    EXPECT_EQ(line.Received(),
              (Bytes{0x85, 0xC0, 0x4C, 0x85, 0xC0, 0x57, '9', 0, 0, 0, 0, 0, 0x85, 0xC0, 0x4C}));
    EXPECT_EQ(sleeper.pauses(), (std::vector<DWORD>{30, 30, 30}));
    EXPECT_EQ(assigned.GetPhyAddr(), "5");
}

TEST(ManagerCaller, AHandleThatRefusesTheWriteStillReturnsDoneAfterThePause) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    int closed = dup(ends[1]);
    close(closed);

    for (int fd : {ends[1], closed}) {
        SCOPED_TRACE(fd);
        ScopedSleeper sleeper;
        CManagerCaller device(nullptr, "5");
        device.SetHandle(HandleFromFd(fd));
        EXPECT_EQ(device.Beep(), RESULT_DONE);
        EXPECT_EQ(device.Show("123"), RESULT_DONE);
        EXPECT_EQ(sleeper.pauses(), (std::vector<DWORD>{30, 30}));
    }
    close(ends[1]);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ManagerCaller, WithoutAHandleWritesNothingAndDoesNotPause) {
    ScopedSleeper sleeper;
    CManagerCaller device(nullptr, "5");
    EXPECT_EQ(device.Beep(), RESULT_DONE);
    EXPECT_EQ(device.Show("123"), RESULT_DONE);
    EXPECT_TRUE(sleeper.pauses().empty());
}

}  // namespace
