// Handles over descriptors and the synchronous WriteFile.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/File.h"
#include "platform/Thread.h"

namespace {

// Tests WriteFile and the conversions between descriptors and handles. The fixture opens a new
// pipe for each test, with fds[0] as the read end and fds[1] as the write end; tests write through
// a handle made from fds[1] and look at what arrived with ReadAll. ReadAll returns at end of file,
// so the write end has to be closed before it can finish. A test that closes a descriptor itself
// sets its slot to -1, which keeps TearDown from closing the same number twice.
class PipeTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds), 0); }
    void TearDown() override {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    std::string ReadAll() {
        std::string data;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }
    int fds[2] = {-1, -1};
};

TEST_F(PipeTest, WritesEveryByteEvenWhenThePipeFillsUp) {
    // Far more than a pipe holds: the write completes only in several parts.
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // The pattern repeats every 251 bytes, which divides no power of two, so a lost or
        // repeated block of such a size shifts the bytes and breaks the comparison.
        payload[i] = static_cast<char>(i * 7 % 251);
    }
    std::string received;
    // The reader has to run during the write: with nobody emptying the pipe, WriteFile would block
    // for good once it is full.
    std::thread reader([this, &received] { received = ReadAll(); });

    DWORD written = 0;
    const BOOL ok = WriteFile(HandleFromFd(fds[1]), payload.data(),
                              static_cast<DWORD>(payload.size()), &written, nullptr);
    ::close(fds[1]);
    fds[1] = -1;
    reader.join();

    EXPECT_EQ(ok, TRUE);
    EXPECT_EQ(written, payload.size());
    EXPECT_TRUE(received == payload);
}

TEST_F(PipeTest, ClosedDescriptorFailsWithBadDescriptor) {
    const HANDLE handle = HandleFromFd(fds[1]);
    ::close(fds[1]);
    fds[1] = -1;
    SetLastError(0);
    // Starts at 77 so that the 0 expected below must have been stored by the failing call.
    DWORD written = 77;
    EXPECT_EQ(WriteFile(handle, "\x02", 1, &written, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(written, 0u);
}

TEST_F(PipeTest, OverlappedWriteIsRefusedAndWritesNothing) {
    int overlapped = 0;
    DWORD written = 77;
    SetLastError(0);
    EXPECT_EQ(WriteFile(HandleFromFd(fds[1]), "abc", 3, &written, &overlapped), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(written, 0u);
    ::close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(ReadAll(), "");
}

TEST(Handles, DescriptorZeroIsAHandleAndBadHandlesHaveNone) {
    // Null stands for no descriptor, so descriptor 0 needs a handle other than its plain cast to a
    // pointer.
    EXPECT_NE(HandleFromFd(0), nullptr);
    EXPECT_EQ(FdFromHandle(HandleFromFd(0)), 0);
    EXPECT_EQ(FdFromHandle(HandleFromFd(42)), 42);
    EXPECT_EQ(FdFromHandle(nullptr), -1);
    EXPECT_EQ(FdFromHandle(INVALID_HANDLE_VALUE), -1);
    EXPECT_EQ(HandleFromFd(-1), INVALID_HANDLE_VALUE);

    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_EQ(WriteFile(bad, "a", 1, nullptr, nullptr), FALSE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

}  // namespace
