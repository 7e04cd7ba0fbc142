// CSocketCalls: the system calls through which CAsyncSocket moves data and takes connections
// (recv, send, accept4), as one replaceable table. The real calls are in use unless a
// CScopedSocketCalls installs another table, which is how tests make these calls fail at will
// (EINTR, EAGAIN, a short count, ECONNRESET) on a real descriptor.
//
// Cost: every call is one virtual call through the table in use; no allocation, no lock.
//
// Contract of a replacement: it is a class derived from CSocketCalls whose overrides behave as
// the system call they stand for: on failure they return -1 and leave the errno in errno; they
// read or write at most length bytes; flags reach the real call unchanged (MSG_NOSIGNAL keeps a
// write to a closed peer from raising SIGPIPE). The base versions are the real calls, so an
// override passes a call on by calling the version of the table that was in use before it.
#pragma once

#include <sys/types.h>

#include <cstddef>

class CSocketCalls {
public:
    // recv(2), send(2), and accept4(2) without the peer's address.
    virtual ssize_t Recv(int fd, void* buffer, size_t length, int flags);
    virtual ssize_t Send(int fd, const void* buffer, size_t length, int flags);
    virtual int Accept(int fd, int flags);

    // The table in use, process-wide: the real calls unless a CScopedSocketCalls is alive.
    static CSocketCalls& Current() { return *s_current; }

protected:
    // Tables are never owned through this type.
    ~CSocketCalls() = default;

private:
    friend class CScopedSocketCalls;
    static CSocketCalls* s_current;
};

// Installs a table for the lifetime of the scope and restores the one in use before.
//
// REQUIRES: calls outlives the scope (the scope does not own it). Scopes end in the reverse order
// in which they began. The table is read without a lock: install and restore it only while no
// other thread makes socket calls through CAsyncSocket.
class CScopedSocketCalls {
public:
    explicit CScopedSocketCalls(CSocketCalls& calls) : m_previous(CSocketCalls::s_current) {
        CSocketCalls::s_current = &calls;
    }
    ~CScopedSocketCalls() { CSocketCalls::s_current = m_previous; }
    CScopedSocketCalls(const CScopedSocketCalls&) = delete;
    CScopedSocketCalls& operator=(const CScopedSocketCalls&) = delete;

    // The table that was in use when the scope began: where a replacement passes calls on.
    CSocketCalls& Previous() const { return *m_previous; }

private:
    CSocketCalls* m_previous;
};
