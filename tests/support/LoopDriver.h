// Driving the calling thread's event loop from a test: until a condition holds (bounded in time),
// or until it falls quiet.
#pragma once

#include <functional>

// Runs the loop until done() holds; false when it did not within timeoutMs.
bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs = 3000);
// Runs the loop until a round of quietMs delivers nothing.
void DrainLoop(int quietMs = 20);
