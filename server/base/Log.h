// The server's log: one line per event, in logfmt, on stderr (which journald keeps when the
// server runs as a service):
//
//   ts=2026-07-01T09:00:00.123Z level=info event=login worker=1001 desk=0101 conn=3
//
// A line has a level (debug < info < warn < error); lines below the level set are not written.
// Values that hold a space, "=", a quote, a backslash or a control byte are quoted, with \" \\ \n
// \r \t and \xNN escapes, so that one event is always one line and a name cannot forge a field.
//
// The writer is our own rather than spdlog: a line is a handful of key=value pairs written once
// to one stream, which journald stamps, rotates and ships; spdlog's sinks, rotation and async
// queues would go unused, and its format strings do not quote logfmt values.
//
// An attack can make the same event thousands of times a second (refused connections, throttled
// log-ins); so that the log stays readable and its writes cost little, a line made with
// Log::Bounded is written at most kLogLinesPerSecond times a second per event name. The lines
// beyond that are counted, and the next line of that event written says how many were left out
// (dropped=N). Lines made without it (a failed log-in, whose number the throttle bounds; start,
// stop, reload) are always written.
//
// A value that comes from a peer (an id, an address, a name it sent) goes in with AddPeer: cut to
// kPeerValueBytes (an ellipsis marks the cut), and every byte outside printable ASCII written as
// \xNN, so that a peer can neither flood a line nor put bytes of another code page in it.
//
// CONTRACT: never pass a secret (a password, a kiosk secret, a token) as a value.
// Thread-safe: a line is written with one fwrite under a lock.
#pragma once

#include <cstdio>
#include <string>

namespace qserver {

enum class LogLevel { Debug, Info, Warn, Error };

constexpr int kLogLinesPerSecond = 50;
constexpr size_t kPeerValueBytes = 64;

// The level below which lines are dropped (default Info).
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// "debug", "info", "warn" or "error"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel& level);
// Where lines go (default stderr); REQUIRES: stream outlives its use. Tests point it at a file.
void SetLogStream(std::FILE* stream);

// One line, written when the object dies:  Log(LogLevel::Info, "login").Add("worker", id);
class Log {
public:
    Log(LogLevel level, const char* event);
    // A line under the rate bound of its event (see above).
    struct Bounded {};
    Log(LogLevel level, const char* event, Bounded);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    Log& Add(const char* key, const std::string& value);
    Log& Add(const char* key, const char* value);
    Log& Add(const char* key, long long value);
    Log& Add(const char* key, unsigned long long value);
    Log& Add(const char* key, int value) { return Add(key, static_cast<long long>(value)); }
    Log& Add(const char* key, unsigned value) {
        return Add(key, static_cast<unsigned long long>(value));
    }
    Log& Add(const char* key, long value) { return Add(key, static_cast<long long>(value)); }
    Log& Add(const char* key, unsigned long value) {
        return Add(key, static_cast<unsigned long long>(value));
    }
    Log& Add(const char* key, double value);
    // A value a peer chose (see above).
    Log& AddPeer(const char* key, const std::string& value);

private:
    void Begin(LogLevel level, const char* event, long long dropped);

    bool m_on;
    std::string m_line;
};

// A value as logfmt writes it (quoted and escaped where needed).
std::string LogfmtValue(const std::string& value);

}  // namespace qserver
