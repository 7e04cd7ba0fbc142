/*
 * Maps descriptors to handles and back, and loops over write until a whole buffer is out, leaving
 * the cause of a failure in the thread's last error.
 */
#include "platform/File.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "platform/Thread.h"

// A handle holds fd + 1, so that descriptor 0 does not give the null handle.
HANDLE HandleFromFd(int fd) {
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int FdFromHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const intptr_t value = reinterpret_cast<intptr_t>(handle) - 1;
    // The range test keeps the cast from turning a value no int can hold into some other
    // descriptor; handle 1 gives 0.
    return value >= 0 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written, void* overlapped) {
    if (written != nullptr) {
        *written = 0;
    }
    if (overlapped != nullptr) {
        SetLastError(EINVAL);
        return FALSE;
    }
    const int fd = FdFromHandle(handle);
    if (fd < 0) {
        SetLastError(EBADF);
        return FALSE;
    }
    if (buffer == nullptr && count > 0) {
        SetLastError(EFAULT);
        return FALSE;
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    // *written follows each partial write, so after a failure it tells how much went out; a count
    // of 0 returns TRUE without calling write.
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that takes nothing without an error would otherwise be retried forever.
            SetLastError(n < 0 ? static_cast<DWORD>(errno) : EIO);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
        if (written != nullptr) {
            *written = done;
        }
    }
    return TRUE;
}
