// ScriptedSocketCalls: a socket-call table (platform/SocketCalls.h) that answers the next calls
// of each kind from a script and passes every other call on to the table in use before it. It
// installs itself for its lifetime.
//
//   ScriptedSocketCalls calls;
//   calls.Script(SocketCall::Send, {Fail(EINTR), Short(1)});  // interrupted, then one byte written
//   calls.Script(SocketCall::Recv, Repeat(100, Fail(EINTR)));
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "platform/SocketCalls.h"

enum class SocketCall { Recv, Send, Accept };

// What one scripted call does: fail with error (non-zero) without making the call, or make it
// with at most limit bytes (Recv and Send; Accept ignores the limit).
struct CallStep {
    int error;
    size_t limit;
};

CallStep Fail(int error);
CallStep Short(size_t bytes);
std::vector<CallStep> Repeat(size_t times, CallStep step);

class ScriptedSocketCalls final : public CSocketCalls {
public:
    ScriptedSocketCalls() = default;
    ScriptedSocketCalls(const ScriptedSocketCalls&) = delete;
    ScriptedSocketCalls& operator=(const ScriptedSocketCalls&) = delete;

    // Appends steps for the next calls of that kind.
    void Script(SocketCall call, const std::vector<CallStep>& steps);
    // Steps not taken yet, of every kind.
    size_t Pending() const;

    ssize_t Recv(int fd, void* buffer, size_t length, int flags) override;
    ssize_t Send(int fd, const void* buffer, size_t length, int flags) override;
    int Accept(int fd, int flags) override;

private:
    // The step for the next call of that kind; one that passes the call on unchanged when the
    // script is used up.
    CallStep Next(SocketCall call);

    std::deque<CallStep> m_steps[3];
    // Last: the table is installed once the script can be read.
    CScopedSocketCalls m_scope{*this};
};
