// Driving the calling thread's event loop from a test: until a condition holds (bounded in time),
// or until it falls quiet.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/CString.h"

class ScriptedPeer;

// Runs the loop until done() holds; false when it did not within timeoutMs.
bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs = 3000);
// Runs the loop until a round of quietMs delivers nothing.
void DrainLoop(int quietMs = 20);
// Runs the loop and appends what peer receives to received, until received holds at least count
// texts and done() holds; false when that did not happen within timeoutMs.
bool RunLoopReceiving(
    ScriptedPeer& peer, std::vector<CString>& received, size_t count,
    const std::function<bool()>& done = [] { return true; }, int timeoutMs = 3000);
