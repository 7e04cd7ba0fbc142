// InstanceLock: one server per database file.
//
// A server takes an exclusive lock on the file PATH.lock beside its database (an open file
// description lock, fcntl F_OFD_SETLK, so that no other descriptor of the process can drop it)
// and writes its process id into it. The lock lasts as long as the object (or the process: the
// kernel releases it when the process dies, also by kill -9), so a stale lock file never keeps a
// server out. A second server on the same database finds the lock taken and refuses to start,
// naming the process that holds it.
#pragma once

#include <string>

namespace qserver {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock for the database at databasePath. False with a sentence in error when
    // another process holds it (with its pid) or the lock file cannot be used.
    bool Acquire(const std::string& databasePath, std::string& error);

private:
    int m_fd = -1;
};

}  // namespace qserver
