// CSpeaker: speaks texts one after another with a speech program (espeak-ng for the desk). A
// text waits until the one before it has been spoken; at most kMaxWaiting texts wait, and a text
// beyond that replaces the oldest waiting one (an old call is of no use once newer ones wait).
//
// The speech process is started with posix_spawnp, its output to /dev/null, and reaped with
// waitpid(WNOHANG) from a timer on the calling thread's CEventLoop: no signal disposition of the
// process is changed. The first failure (the program cannot be started, ends with a non-zero
// status, as espeak-ng does without a sound device, or is killed by a signal) is told once to
// the failure handler, and nothing is spoken from then on.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "varnet.h"

class CSpeaker {
public:
    static constexpr size_t kMaxWaiting = 8;
    using FailureHandler = std::function<void(const std::string& why)>;

    // program and args: the command; each text is given as one more argument after args.
    CSpeaker(std::string program, std::vector<std::string> args, FailureHandler onFailure);
    // Ends a speech in progress (SIGTERM) and reaps it.
    ~CSpeaker();
    CSpeaker(const CSpeaker&) = delete;
    CSpeaker& operator=(const CSpeaker&) = delete;

    void Say(const std::string& text);
    bool Failed() const { return m_failed; }
    bool Speaking() const { return m_child > 0; }
    size_t Waiting() const { return m_waiting.size(); }

private:
    void StartNext();
    void Poll();
    void Fail(const std::string& why);

    std::string m_program;
    std::vector<std::string> m_args;
    FailureHandler m_onFailure;
    std::deque<std::string> m_waiting;
    pid_t m_child = -1;
    UINT m_timer = 0;
    bool m_failed = false;
};
