// The server's log: one line per event on stderr, "varnet-qserver: " first.
//
// An attack can make the same kind of event thousands of times a second (refused connections,
// throttled log-ins); so that the log stays readable and its writes cost little, at most
// kLinesPerSecond lines of one kind are written per second. The lines beyond that are counted,
// and the next line of that kind after the second says how many were left out.
//
// Values that come from a peer go through Printable first. Secrets never reach the log.
#pragma once

#include <string>

namespace qserver {

constexpr int kLogLinesPerSecond = 50;

// kind names the family of the event ("limit", "timeout", "throttled") for the rate bound.
void LogEvent(const char* kind, const std::string& line);
// A line that is always written (a failed log-in: each one is counted by the throttle, so their
// number is bounded by the password checks the server can do).
void LogAlways(const std::string& line);

// value with every byte outside printable ASCII, and the backslash, written as \xNN, cut to at
// most maxBytes bytes of the input (an ellipsis marks the cut): safe in a log line.
std::string Printable(const std::string& value, size_t maxBytes = 64);

}  // namespace qserver
