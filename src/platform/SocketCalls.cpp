// The real table is a constant-initialized object, so that the calls are in place before any
// dynamic initialization could open a socket.
#include "platform/SocketCalls.h"

#include <sys/socket.h>

namespace {

class CRealSocketCalls final : public CSocketCalls {};

CRealSocketCalls g_real;

}  // namespace

CSocketCalls* CSocketCalls::s_current = &g_real;

ssize_t CSocketCalls::Recv(int fd, void* buffer, size_t length, int flags) {
    return ::recv(fd, buffer, length, flags);
}

ssize_t CSocketCalls::Send(int fd, const void* buffer, size_t length, int flags) {
    return ::send(fd, buffer, length, flags);
}

int CSocketCalls::Accept(int fd, int flags) {
    return ::accept4(fd, nullptr, nullptr, flags);
}
