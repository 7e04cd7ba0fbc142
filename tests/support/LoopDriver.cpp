/*
 * Pumps the calling thread's event loop in short rounds, testing the condition between them, so
 * conditions run on the same thread as the handlers they observe.
 */
#include "support/LoopDriver.h"

#include <chrono>

#include "platform/EventLoop.h"
#include "support/ScriptedPeer.h"

bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        CEventLoop::Current().RunOnce(10);
    }
    return true;
}

void DrainLoop(int quietMs) {
    while (CEventLoop::Current().RunOnce(quietMs) > 0) {
    }
}

bool RunLoopReceiving(ScriptedPeer& peer, std::vector<CString>& received, size_t count,
                      const std::function<bool()>& done, int timeoutMs) {
    return RunLoopUntil(
        [&] {
            // Reads on every test, even once count is reached, so received can end up with more
            // than count texts.
            for (const CString& text : peer.ReadAll(0)) {
                received.push_back(text);
            }
            return received.size() >= count && done();
        },
        timeoutMs);
}
