/*
 * Keeps one queue of steps for each kind of call, and each override consumes from its own. An
 * override takes its step first, then either returns -1 with errno set and the socket untouched,
 * or forwards to the table that was in use before this one, with the length of a Recv or Send cut
 * to the step's limit. That table may be scripted too, so nested scripts apply one after another.
 */
#include "faults/ScriptedSocketCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// True when the step fails its call, with its error left in errno as the system call would.
bool Fails(const CallStep& step) {
    if (step.error == 0) {
        return false;
    }
    errno = step.error;
    return true;
}

}  // namespace

CallStep Fail(int error) {
    return {error, SIZE_MAX};
}

CallStep Short(size_t bytes) {
    return {0, bytes};
}

std::vector<CallStep> Repeat(size_t times, CallStep step) {
    return std::vector<CallStep>(times, step);
}

void ScriptedSocketCalls::Script(SocketCall call, const std::vector<CallStep>& steps) {
    // The enumerator's value is the index, so m_steps needs an entry for each SocketCall.
    std::deque<CallStep>& script = m_steps[static_cast<size_t>(call)];
    script.insert(script.end(), steps.begin(), steps.end());
}

size_t ScriptedSocketCalls::Pending() const {
    size_t pending = 0;
    for (const std::deque<CallStep>& script : m_steps) {
        pending += script.size();
    }
    return pending;
}

CallStep ScriptedSocketCalls::Next(SocketCall call) {
    std::deque<CallStep>& script = m_steps[static_cast<size_t>(call)];
    if (script.empty()) {
        // With SIZE_MAX as the limit, std::min in Recv and Send keeps the caller's length: min(8,
        // SIZE_MAX) is 8.
        return {0, SIZE_MAX};
    }
    const CallStep step = script.front();
    script.pop_front();
    return step;
}

ssize_t ScriptedSocketCalls::Recv(int fd, void* buffer, size_t length, int flags) {
    const CallStep step = Next(SocketCall::Recv);
    if (Fails(step)) {
        return -1;
    }
    return m_scope.Previous().Recv(fd, buffer, std::min(length, step.limit), flags);
}

ssize_t ScriptedSocketCalls::Send(int fd, const void* buffer, size_t length, int flags) {
    const CallStep step = Next(SocketCall::Send);
    if (Fails(step)) {
        return -1;
    }
    return m_scope.Previous().Send(fd, buffer, std::min(length, step.limit), flags);
}

int ScriptedSocketCalls::Accept(int fd, int flags) {
    if (Fails(Next(SocketCall::Accept))) {
        return -1;
    }
    return m_scope.Previous().Accept(fd, flags);
}
