/*
 * Holds a write lock on a file beside the database for as long as the descriptor in m_fd stays
 * open. Acquire sets m_fd only after its last step succeeds and closes the descriptor on each
 * later failure, so after a refusal the destructor has nothing to release.
 */
#include "store/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qserver {

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) {
        close(m_fd);  // releases the lock; the file stays, holding a pid that no longer locks
    }
}

bool InstanceLock::Acquire(const std::string& databasePath, std::string& error) {
    const std::string path = databasePath + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Zeroed, so l_start and l_len cover the whole file and l_pid is 0, as F_OFD_SETLK requires.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // Kept before pread and close can overwrite errno.
        const int failure = errno;
        char pid[32] = {};
        const ssize_t got = pread(fd, pid, sizeof(pid) - 1, 0);
        close(fd);
        if (failure == EAGAIN || failure == EACCES) {
            std::string holder(pid, got > 0 ? static_cast<size_t>(got) : 0);
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
                holder.pop_back();
            }
            error = "the database " + databasePath + " is in use by another server (pid " +
                    (holder.empty() ? std::string("unknown") : holder) + ", lock file " + path +
                    ")";
        } else {
            error = "cannot lock " + path + ": " + std::strerror(failure);
        }
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Reached only with the lock held, so a refused server never erases the holder's pid.
    // Truncating first keeps digits of a longer old pid from trailing a shorter one.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "cannot write the lock file " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

}  // namespace qserver
